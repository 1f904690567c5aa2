// The C boundary. No C++ exception may unwind into a C host or ctypes: that
// aborts the host process. Every computing export runs its body through
// exportCall, which turns a missing argument and any exception into NULL with
// zeroed counts.
#pragma once

#include <cstdint>

#include "quorvane.h"

namespace quorvane {

// argumentsPresent: every pointer the body reads is non-NULL. With counts
// NULL there is nowhere to report a result, so nothing runs.
template <class Body>
double* exportCall(bool argumentsPresent, int32_t* counts, int countLength,
                   Body&& body) noexcept {
  if (counts == nullptr) return nullptr;
  if (argumentsPresent) {
    try {
      return body();
    } catch (...) {
    }
  }
  for (int i = 0; i < countLength; ++i) counts[i] = 0;
  return nullptr;
}

// The same boundary for the exports that return a status: any exception
// becomes QUORVANE_ERROR_INTERNAL.
template <class Body>
int32_t statusCall(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return QUORVANE_ERROR_INTERNAL;
  }
}

}  // namespace quorvane

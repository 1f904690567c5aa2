// The C boundary. No C++ exception may unwind into a C host or ctypes: that
// aborts the host process. Every computing export runs its body through
// exportCall, which turns any exception into NULL with zeroed counts.
#pragma once

#include <cstdint>

#include "quorvane.h"

namespace quorvane {

template <class Body>
double* exportCall(int32_t* counts, int countLength, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    if (counts != nullptr) {
      for (int i = 0; i < countLength; ++i) counts[i] = 0;
    }
    return nullptr;
  }
}

}  // namespace quorvane

namespace quorvane {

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

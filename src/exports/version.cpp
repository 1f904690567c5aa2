// Library_Version: the version this library was built as, from the header's
// macros, so a host can compare it with the header it was compiled against.
#include "quorvane.h"

extern "C" QUORVANE_API int32_t Library_Version(int32_t* major, int32_t* minor, int32_t* patch) {
  if (major == nullptr || minor == nullptr || patch == nullptr) {
    return QUORVANE_ERROR_NULL_POINTER;
  }
  *major = QUORVANE_VERSION_MAJOR;
  *minor = QUORVANE_VERSION_MINOR;
  *patch = QUORVANE_VERSION_PATCH;
  return QUORVANE_OK;
}

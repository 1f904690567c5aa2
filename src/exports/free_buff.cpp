#include "quorvane.h"

// Buffers come from new double[]; the matching array delete releases them.
extern "C" QUORVANE_API void freeBuff(double* p) { delete[] p; }

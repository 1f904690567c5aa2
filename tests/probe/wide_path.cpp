// Prints the wide path the exports take in this process (avx512, avx2 or
// one-point). make memcheck and make bench-callgrind run it natively and under
// valgrind, whose CPU model has no AVX-512, to say which path they measured.
#include <cstdio>

#include "wide/wide.h"

int main() {
  std::printf("%s\n", quorvane::wide::name(quorvane::wide::widest()));
  return 0;
}

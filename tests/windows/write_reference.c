/* Writes the reference vectors that the Windows DLL host compares against:
 *   write_reference OUTPUT
 * Regenerate the stored copy with `make windows-reference` after a change to
 * the arithmetic or to tests/windows/reference_cases.c, and review the diff. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "reference_cases.h"

static const char* className(ReferenceClass cls) { return cls == REF_EXACT ? "exact" : "libm"; }

static int sameBits(double a, double b) {
  uint64_t ua, ub;
  memcpy(&ua, &a, sizeof ua);
  memcpy(&ub, &b, sizeof ub);
  return ua == ub;
}

static void writeResult(void* context, const ReferenceResult* r) {
  FILE* out = (FILE*)context;
  size_t i, tokens = 0;
  fprintf(out, "case %s %s %s\n", r->exportName, r->name, className(r->cls));
  if (r->countLength == 2) {
    fprintf(out, "counts %d %d\n", (int)r->counts[0], (int)r->counts[1]);
  } else {
    fprintf(out, "counts %d\n", (int)r->counts[0]);
  }
  if (r->isNull) {
    fprintf(out, "null\n");
    return;
  }
  fprintf(out, "values %lu\n", (unsigned long)r->valueCount);
  /* Four tokens a line; a run of one bit pattern is written once as VALUE*N. */
  for (i = 0; i < r->valueCount;) {
    size_t run = 1;
    while (i + run < r->valueCount && sameBits(r->values[i], r->values[i + run])) ++run;
    if (run > 1) {
      fprintf(out, "%a*%lu", r->values[i], (unsigned long)run);
    } else {
      fprintf(out, "%a", r->values[i]);
    }
    i += run;
    fputc((++tokens % 4 == 0 || i == r->valueCount) ? '\n' : ' ', out);
  }
}

int main(int argc, char** argv) {
  const QuorvaneApi api = {GDOP_Matrix_2X1D, Error_Ellipse_2X1D, GDOP_Matrix_DTFO,
                           Error_Ellipse_DTFO, GDOP_Matrix_2DFO, Error_Ellipse_2DFO, freeBuff,
                           Elevation_Points, Visibility_Points};
  FILE* out;
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  out = fopen(argv[1], "w");
  if (out == NULL) {
    perror(argv[1]);
    return 1;
  }
  fprintf(out,
          "# quorvane reference vectors for the Windows DLL host (tests/windows/dll_host.c),\n"
          "# written by the Linux build: make windows-reference. Values are C99 hex floats,\n"
          "# VALUE*N for a run of N equal values.\n"
          "# Per case: export, name, comparison class (exact: bit for bit; libm: values\n"
          "# through sin/cos/atan/log/pow, within the host's ULP tolerance).\n");
  runReferenceCases(&api, writeResult, out);
  return fclose(out) == 0 ? 0 : 1;
}

/* A Windows host for quorvane.dll: loads it with LoadLibraryA, finds every
 * documented export with GetProcAddress, runs the reference cases and compares
 * each result with the vectors the Linux build wrote.
 *   dll_host REFERENCE EXPORTS [MAX_ULP]
 * REFERENCE is tests/data/windows_reference.txt, EXPORTS tests/abi/exports.txt.
 * Counts and NULL results match exactly, NaN meets NaN, infinities match;
 * "exact" cases match bit for bit, "libm" cases within MAX_ULP units in the
 * last place (default below). Prints the largest ULP difference per export. */
#define __USE_MINGW_ANSI_STDIO 1 /* %a and %zu from mingw's printf */
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reference_cases.h"

/* The C runtime's sin, cos, atan, log and pow may differ from glibc's in the
 * last bit; the 3x3 inversion and the ellipse's sqrt of a difference magnify
 * that by the conditioning of the geometry. */
#define DEFAULT_MAX_ULP 64u

/* One case read from the reference file. The names are copied into the record, so it doesn't
   depend on the text buffer; `values` is its own allocation, freed at the end of main, and stays
   NULL for a case recorded as "null". `countLength` is how many counts the line held, 1 or 2. */
typedef struct Expected {
  char exportName[64];
  char name[64];
  ReferenceClass cls;
  int countLength;
  int32_t counts[2];
  int isNull;
  size_t valueCount;
  double* values;
} Expected;

/* Running totals for one export across all of its cases. `exportName` is borrowed from the
   results, not copied, and `identical` also counts NaN pairs whose bits differ. */
typedef struct ExportStats {
  const char* exportName;
  unsigned long long maxUlp;
  size_t values;
  size_t identical;
} ExportStats;

/* The state handed to check() as its context pointer. `next` is the cursor into `expected`: cases
   are paired by position, so the run must produce them in the order in which the reference lists
   them. */
typedef struct Checker {
  Expected* expected;
  int expectedCount;
  int next;
  unsigned long long maxUlp;
  int failures;
  ExportStats stats[16];
  int statCount;
} Checker;

/* Unlike ==, comparing these bits tells +0 from -0; memcpy reads them without breaking the
   aliasing rules. */
static uint64_t bitsOf(double x) {
  uint64_t u;
  memcpy(&u, &x, sizeof u);
  return u;
}

/* Distance in representable doubles; +0 and -0 are one point. */
static unsigned long long ulpDistance(double a, double b) {
  int64_t ia, ib;
  memcpy(&ia, &a, sizeof ia);
  memcpy(&ib, &b, sizeof ib);
  /* Negative doubles have the sign bit set and grow downwards as integers. This maps them onto one
     ascending scale: -0.0 (INT64_MIN) becomes 0 and the smallest negative subnormal becomes -1, so
     it lies 2 steps from the smallest positive one. */
  if (ia < 0) ia = INT64_MIN - ia;
  if (ib < 0) ib = INT64_MIN - ib;
  /* The subtraction is unsigned because the gap between a large positive and a large negative
     value doesn't fit in int64_t. */
  return ia >= ib ? (unsigned long long)((uint64_t)ia - (uint64_t)ib)
                  : (unsigned long long)((uint64_t)ib - (uint64_t)ia);
}

/* Finds the entry by name, or appends one on first sight, so the final table lists exports in the
   order they first ran. A new entry relies on the zeroing of the whole Checker in main. */
static ExportStats* statsFor(Checker* c, const char* exportName) {
  int i;
  for (i = 0; i < c->statCount; ++i) {
    if (strcmp(c->stats[i].exportName, exportName) == 0) return &c->stats[i];
  }
  c->stats[c->statCount].exportName = exportName;
  return &c->stats[c->statCount++];
}

/* Reads a whole file into a NUL-terminated buffer that the caller frees, or returns NULL. Binary
   mode matters on Windows: text mode would turn CRLF into LF, and fread would return fewer bytes
   than ftell announced. */
static char* slurp(const char* path) {
  FILE* f = fopen(path, "rb");
  long n;
  char* text;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  n = ftell(f);
  fseek(f, 0, SEEK_SET);
  text = (char*)malloc((size_t)n + 1);
  if (text == NULL || fread(text, 1, (size_t)n, f) != (size_t)n) {
    fclose(f);
    free(text);
    return NULL;
  }
  text[n] = '\0';
  fclose(f);
  return text;
}

/* Parses the reference file; returns the number of cases, -1 on a format error. */
static int parseReference(char* text, Expected** out) {
  int capacity = 64, n = 0;
  Expected* all = (Expected*)calloc((size_t)capacity, sizeof *all);
  char* line = strtok(text, "\r\n");
  while (line != NULL) {
    Expected* e;
    char cls[16];
    if (line[0] == '#' || line[0] == '\0') {
      line = strtok(NULL, "\r\n");
      continue;
    }
    if (n == capacity) {
      capacity *= 2;
      all = (Expected*)realloc(all, (size_t)capacity * sizeof *all);
    }
    e = &all[n];
    /* calloc cleared only the first 64 records; those gained through realloc hold garbage until
       this. It also leaves `isNull`, `values` and a missing second count at zero. */
    memset(e, 0, sizeof *e);
    if (sscanf(line, "case %63s %63s %15s", e->exportName, e->name, cls) != 3) return -1;
    e->cls = strcmp(cls, "exact") == 0 ? REF_EXACT : REF_LIBM;
    line = strtok(NULL, "\r\n");
    if (line == NULL) return -1;
    /* sscanf returns the number of conversions, which is also the number of counts: "counts 12"
       gives 1 and "counts 3 4" gives 2. */
    e->countLength = sscanf(line, "counts %d %d", &e->counts[0], &e->counts[1]);
    if (e->countLength < 1) return -1;
    line = strtok(NULL, "\r\n");
    if (line == NULL) return -1;
    if (strcmp(line, "null") == 0) {
      e->isNull = 1;
    } else {
      size_t i = 0;
      unsigned long count;
      if (sscanf(line, "values %lu", &count) != 1) return -1;
      e->valueCount = count;
      /* Asking for at least one element keeps a case with no values from depending on what
         malloc(0) returns. */
      e->values = (double*)malloc((count ? count : 1) * sizeof(double));
      while (i < count) {
        char* p;
        char* end;
        line = strtok(NULL, "\r\n");
        if (line == NULL) return -1;
        for (p = line; *p != '\0' && i < count; p = end) {
          const double v = strtod(p, &end);
          unsigned long run = 1;
          if (end == p) return -1;
          /* With N = 6, the line "1.5 0*5" stores 1.5, then strtod stops at the '*' and the run
             length 5 stores five zeros. */
          if (*end == '*') run = strtoul(end + 1, &end, 10); /* VALUE*N: a run */
          /* Since i < count here, count - i can't wrap. A '*' without digits makes strtoul return
             0, which is rejected as well. */
          if (run == 0 || run > count - i) return -1;
          while (run-- > 0) e->values[i++] = v;
          while (*end == ' ') ++end;
        }
      }
    }
    ++n;
    line = strtok(NULL, "\r\n");
  }
  *out = all;
  return n;
}

static void reportValue(const Checker* c, const ReferenceResult* r, size_t i, double want,
                        double got, const char* why) {
  (void)c;
  fprintf(stderr,
          "FAIL %s %s [%zu]: %s\n  want %.17g (%a)\n  got  %.17g (%a)\n  ulp  %llu\n",
          r->exportName, r->name, i, why, want, want, got, got, ulpDistance(want, got));
}

/* Called with one result at a time; compares it with the next expected case and updates the
   export's totals. `failures` grows by at most one per case, however many values differ. */
static void check(void* context, const ReferenceResult* r) {
  Checker* c = (Checker*)context;
  const Expected* e;
  ExportStats* s = statsFor(c, r->exportName);
  int bad = 0, shown = 0;
  size_t i;
  unsigned long long caseMax = 0;

  if (c->next >= c->expectedCount) {
    fprintf(stderr, "FAIL %s %s: no reference (regenerate it)\n", r->exportName, r->name);
    ++c->failures;
    return;
  }
  /* The cursor moves on even when the names turn out to differ, so one case inserted in the middle
     makes the later ones mismatch too. */
  e = &c->expected[c->next++];
  if (strcmp(e->exportName, r->exportName) != 0 || strcmp(e->name, r->name) != 0) {
    fprintf(stderr, "FAIL %s %s: the reference holds %s %s here (regenerate it)\n",
            r->exportName, r->name, e->exportName, e->name);
    ++c->failures;
    return;
  }
  /* The second count is compared only when the result has one. */
  if (e->isNull != r->isNull || e->counts[0] != r->counts[0] ||
      (r->countLength > 1 && e->counts[1] != r->counts[1])) {
    fprintf(stderr, "FAIL %s %s: got %s with counts {%d, %d}, want %s with {%d, %d}\n",
            r->exportName, r->name, r->isNull ? "NULL" : "a buffer", (int)r->counts[0],
            (int)r->counts[1], e->isNull ? "NULL" : "a buffer", (int)e->counts[0],
            (int)e->counts[1]);
    ++c->failures;
    return;
  }
  for (i = 0; i < r->valueCount; ++i) {
    const double want = e->values[i], got = r->values[i];
    const char* why = NULL;
    unsigned long long d = 0;
    /* NaN and infinity are settled before any ULP distance is taken, as a distance between such
       bit patterns means nothing. `d` stays 0 for them, so they don't affect the reported maximum. */
    if (isnan(want) || isnan(got)) {
      if (!(isnan(want) && isnan(got))) why = "NaN against a number";
    } else if (isinf(want) || isinf(got)) {
      if (bitsOf(want) != bitsOf(got)) why = "infinity differs";
    } else {
      d = ulpDistance(want, got);
      if (e->cls == REF_EXACT) {
        /* The bits decide here, not `d`: +0 against -0 has distance 0 but still fails an exact
           case, while a libm case accepts it. */
        if (bitsOf(want) != bitsOf(got)) why = "bit pattern differs";
      } else if (d > c->maxUlp) {
        why = "beyond the ULP tolerance";
      }
    }
    if (d > caseMax) caseMax = d;
    if (bitsOf(want) == bitsOf(got) || (isnan(want) && isnan(got))) ++s->identical;
    ++s->values;
    if (why != NULL) {
      ++bad;
      /* Prints the first five differing values of a case; `bad` still counts them all for the
         summary line. */
      if (shown++ < 5) reportValue(c, r, i, want, got, why);
    }
  }
  if (caseMax > s->maxUlp) s->maxUlp = caseMax;
  if (bad) {
    fprintf(stderr, "FAIL %s %s: %d of %zu values differ\n", r->exportName, r->name, bad,
            r->valueCount);
    ++c->failures;
  } else {
    char counts[32];
    if (r->countLength > 1) {
      snprintf(counts, sizeof counts, "{%d, %d}", (int)r->counts[0], (int)r->counts[1]);
    } else {
      snprintf(counts, sizeof counts, "%d", (int)r->counts[0]);
    }
    printf("ok   %-18s %-30s %-5s %s counts %-8s %4zu values, max %llu ulp\n", r->exportName,
           r->name, e->cls == REF_EXACT ? "exact" : "libm", r->isNull ? "NULL  " : "buffer",
           counts, r->valueCount, caseMax);
  }
}

/* GetProcAddress returns a generic FARPROC; void (*)(void) is the function
 * pointer type that converts to any prototype without a warning. */
typedef void (*AnyFn)(void);
static AnyFn lookUp(HMODULE dll, const char* name) { return (AnyFn)GetProcAddress(dll, name); }

typedef int32_t (*VersionFn)(int32_t*, int32_t*, int32_t*);

/* The version three ways: the header's macros, Library_Version and the DLL's
 * version resource (FILEVERSION and PRODUCTVERSION). Returns the failures. */
static int checkVersion(HMODULE dll) {
  VersionFn version = (VersionFn)lookUp(dll, "Library_Version");
  int32_t major = -1, minor = -1, patch = -1;
  char path[MAX_PATH];
  DWORD unused = 0, size;
  void* info;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixedSize = 0;
  int failures = 0;

  if (version(&major, &minor, &patch) != QUORVANE_OK || major != QUORVANE_VERSION_MAJOR ||
      minor != QUORVANE_VERSION_MINOR || patch != QUORVANE_VERSION_PATCH) {
    fprintf(stderr, "FAIL Library_Version gives %d.%d.%d\n", major, minor, patch);
    ++failures;
  }
  if (version(NULL, &minor, &patch) != QUORVANE_ERROR_NULL_POINTER) {
    fprintf(stderr, "FAIL Library_Version(NULL, ...) is not QUORVANE_ERROR_NULL_POINTER\n");
    ++failures;
  }
  /* Asks for the path of the module actually loaded, so the resource examined belongs to the same
     DLL whose exports are tested. */
  if (GetModuleFileNameA(dll, path, MAX_PATH) == 0) return failures + 1;
  size = GetFileVersionInfoSizeA(path, &unused);
  info = size ? malloc(size) : NULL;
  /* The tests run in order and stop at the first failure. `fixed` points into `info`, so `info`
     may be freed only after the last field has been read. */
  if (info == NULL || !GetFileVersionInfoA(path, 0, size, info) ||
      !VerQueryValueA(info, "\\", (void**)&fixed, &fixedSize) || fixed == NULL) {
    fprintf(stderr, "FAIL %s: no version resource\n", path);
    free(info);
    return failures + 1;
  }
  /* Each DWORD packs two 16-bit parts: version 1.2.3 has MS = 0x00010002 and 3 in the high word of
     LS. The low word of LS isn't checked against the header, only for equality between file and
     product version. */
  if (HIWORD(fixed->dwFileVersionMS) != QUORVANE_VERSION_MAJOR ||
      LOWORD(fixed->dwFileVersionMS) != QUORVANE_VERSION_MINOR ||
      HIWORD(fixed->dwFileVersionLS) != QUORVANE_VERSION_PATCH ||
      fixed->dwProductVersionMS != fixed->dwFileVersionMS ||
      fixed->dwProductVersionLS != fixed->dwFileVersionLS) {
    fprintf(stderr, "FAIL version resource %u.%u.%u differs from the header\n",
            (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
            (unsigned)HIWORD(fixed->dwFileVersionLS));
    ++failures;
  }
  free(info);
  if (failures == 0) printf("dll_host: version %d.%d.%d in header, export and resource\n", major,
                            minor, patch);
  return failures;
}

/* Exit code 0 means everything matched, 1 that the DLL failed to load or a check failed, and 2
   that the arguments or an input file were unusable. */
int main(int argc, char** argv) {
  HMODULE dll;
  QuorvaneApi api;
  Checker checker;
  char* text;
  char* exportsText;
  char* name;
  int cases, i, missing = 0;

  if (argc < 3) {
    fprintf(stderr, "usage: %s REFERENCE EXPORTS [MAX_ULP]\n", argv[0]);
    return 2;
  }
  memset(&checker, 0, sizeof checker);
  checker.maxUlp = argc > 3 ? strtoull(argv[3], NULL, 10) : DEFAULT_MAX_ULP;

  dll = LoadLibraryA("quorvane.dll");
  if (dll == NULL) {
    fprintf(stderr, "FAIL LoadLibraryA(quorvane.dll): error %lu\n", GetLastError());
    return 1;
  }

  /* Every documented export, by its undecorated name. */
  exportsText = slurp(argv[2]);
  if (exportsText == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  for (name = strtok(exportsText, " \t\r\n"); name != NULL; name = strtok(NULL, " \t\r\n")) {
    if (GetProcAddress(dll, name) == NULL) {
      fprintf(stderr, "FAIL GetProcAddress(%s): not exported\n", name);
      ++missing;
    }
  }
  free(exportsText);
  /* Returning only after the loop lets one run report every missing name. */
  if (missing) return 1;

  api.gdop2X1D = (Gdop2X1DFn)lookUp(dll, "GDOP_Matrix_2X1D");
  api.ellipse2X1D = (Ellipse2X1DFn)lookUp(dll, "Error_Ellipse_2X1D");
  api.gdopDTFO = (GdopDTFOFn)lookUp(dll, "GDOP_Matrix_DTFO");
  api.ellipseDTFO = (EllipseDTFOFn)lookUp(dll, "Error_Ellipse_DTFO");
  api.gdop2DFO = (Gdop2DFOFn)lookUp(dll, "GDOP_Matrix_2DFO");
  api.ellipse2DFO = (Ellipse2DFOFn)lookUp(dll, "Error_Ellipse_2DFO");
  api.freeBuff = (FreeBuffFn)lookUp(dll, "freeBuff");
  /* Version failures go into the same counter as case failures, so the closing "case(s) failed"
     figure includes them. */
  checker.failures += checkVersion(dll);
  api.elevationPoints = (ElevationPointsFn)lookUp(dll, "Elevation_Points");
  api.visibilityPoints = (VisibilityPointsFn)lookUp(dll, "Visibility_Points");

  text = slurp(argv[1]);
  if (text == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  checker.expectedCount = parseReference(text, &checker.expected);
  if (checker.expectedCount < 0) {
    fprintf(stderr, "%s: malformed reference file\n", argv[1]);
    return 2;
  }

  cases = runReferenceCases(&api, check, &checker);
  /* check() notices a result without a reference but not the reverse: if 48 cases run against a
     reference of 50, all 48 can pass and only this comparison fails. */
  if (cases != checker.expectedCount) {
    fprintf(stderr, "FAIL ran %d cases, the reference holds %d (regenerate it)\n", cases,
            checker.expectedCount);
    ++checker.failures;
  }

  printf("\nlargest difference from the Linux build per export (libm tolerance %llu ulp):\n",
         checker.maxUlp);
  for (i = 0; i < checker.statCount; ++i) {
    const ExportStats* s = &checker.stats[i];
    printf("  %-18s %4llu ulp   %zu of %zu values bit-identical\n", s->exportName, s->maxUlp,
           s->identical, s->values);
  }
  for (i = 0; i < checker.expectedCount; ++i) free(checker.expected[i].values);
  free(checker.expected);
  free(text);
  FreeLibrary(dll);

  if (checker.failures) {
    fprintf(stderr, "dll_host: %d case(s) failed\n", checker.failures);
    return 1;
  }
  printf("dll_host: %d cases match the Linux build\n", cases);
  return 0;
}

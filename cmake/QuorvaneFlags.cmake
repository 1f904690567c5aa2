# Compiler settings shared by every target of the project.

# Warnings, on an interface target that each target links.
add_library(quorvane_warnings INTERFACE)
target_compile_options(quorvane_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow>)
if(QUORVANE_WERROR)
  target_compile_options(quorvane_warnings INTERFACE -Werror)
endif()

# The arithmetic is specified to the order of operations: no contraction into
# fused multiply-adds, no reassociation. Applied to everything that computes,
# tests and reference helpers included.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(QUORVANE_SANITIZE)
  # No float-divide-by-zero: IEEE infinities and NaN are part of the results.
  add_compile_options(-fsanitize=${QUORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUORVANE_SANITIZE})
endif()

# The fuzz build instruments everything for libFuzzer's coverage feedback;
# only the fuzz target itself links the fuzzer's main.
if(QUORVANE_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp)
endif()

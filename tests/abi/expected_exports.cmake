# expect_exports(<found list> <what>): fails unless the names equal those of
# tests/abi/exports.txt (the file named by EXPECTED), order aside.
function(expect_exports found what)
  list(SORT found)
  file(STRINGS ${EXPECTED} expected)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${what} differ from ${EXPECTED}\n  expected: ${expected}\n  found:    ${found}")
  endif()
  message(STATUS "${what}: ${found}")
endfunction()

# The shared library exports exactly the documented names.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # Only code and data symbols count; version-script and section markers do not.
  if(line MATCHES "^[0-9a-fA-F]+ [TDBRVW] ([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/expected_exports.cmake)
expect_exports("${found}" "the symbols exported by ${LIBRARY}")

# quorvane.dll, read with objdump -p:
#   - its export table holds exactly the documented undecorated names;
#   - it imports from KERNEL32 and the C runtime only (the GCC, C++ and thread
#     runtimes are linked in), so it loads on a bare Windows;
#   - it carries a version resource with the project version.
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")

set(exports "")
set(imports "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]+\\[ *[0-9]+\\] ([^ ]+)$")
    list(APPEND exports ${CMAKE_MATCH_1})
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(line MATCHES "^[ \t]+DLL Name: (.+)$")
    list(APPEND imports ${CMAKE_MATCH_1})
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/expected_exports.cmake)
expect_exports("${exports}" "the DLL's export table")

set(foreign "")
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "quorvane.dll imports non-system DLLs: ${foreign} (all imports: ${imports})")
endif()

file(STRINGS ${LIBRARY} version_strings ENCODING UTF-16LE REGEX "^[0-9]+\\.[0-9]+\\.[0-9]+$")
if(NOT WANT_VERSION IN_LIST version_strings)
  message(FATAL_ERROR "no version resource ${WANT_VERSION} in ${LIBRARY} (found: ${version_strings})")
endif()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imports}")

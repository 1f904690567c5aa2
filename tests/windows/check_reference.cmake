# The stored Windows reference vectors equal what the Linux build writes now.
execute_process(COMMAND ${WRITER} ${FRESH} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${WRITER} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${STORED} ${FRESH} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "${STORED} is out of date with this build (fresh copy: ${FRESH}).\n"
                      "If the change to the results is intended, regenerate it with "
                      "`make windows-reference` and review the diff.")
endif()

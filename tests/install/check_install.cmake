# Installs the build tree into a scratch prefix, then builds and runs a
# consumer against it with find_package(quorvane) and checks pkg-config.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed")
endif()
find_file(lib_dir NAMES libquorvane.so PATHS ${prefix}/lib ${prefix}/lib64 ${prefix}/lib/x86_64-linux-gnu
          NO_DEFAULT_PATH)
get_filename_component(lib_dir ${lib_dir} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${WORK}/consumer/consumer
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer run failed")
endif()
file(GLOB_RECURSE pc ${prefix}/*/quorvane.pc)
if(NOT pc)
  message(FATAL_ERROR "quorvane.pc not installed")
endif()
file(READ ${pc} pc_text)
if(NOT pc_text MATCHES "Libs: -L[^ ]+ -lquorvane")
  message(FATAL_ERROR "quorvane.pc has no Libs line")
endif()

# A pkg-config consumer: the C program compiled and linked with exactly what
# pkg-config gives for this non-default prefix, then run.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
get_filename_component(pc_dir ${pc} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} PKG_CONFIG_LIBDIR=${pc_dir}
                        ${PKG_CONFIG} --cflags --libs quorvane
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs quorvane failed")
endif()
separate_arguments(pc_args UNIX_COMMAND "${pc_flags}")
execute_process(COMMAND cc -std=c99 -o ${WORK}/pc_consumer ${SOURCE}/main.c ${pc_args}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer build failed (flags: ${pc_flags})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${WORK}/pc_consumer
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer run failed")
endif()

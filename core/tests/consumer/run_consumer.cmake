# Installs the built core into a fresh prefix and builds and runs the consumer
# project against it. Run with cmake -P; every step starts from scratch, so it
# works from a clean build directory and after earlier runs alike.
#   BUILD_DIR   the build tree of asymopt (already built)
#   CONFIG      build configuration to install (may be empty)
#   SOURCE_DIR  this consumer project
#   WORK_DIR    scratch directory for the prefix and the consumer's build
#   GENERATOR   CMake generator for the consumer
#   C_COMPILER  C compiler for the consumer
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer.cmake needs -D${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

set(compiler_args)
if(C_COMPILER)
  set(compiler_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
set(build_type Release)
if(CONFIG)
  set(build_type ${CONFIG})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${build_type}
    ${compiler_args})
run(${CMAKE_COMMAND} --build ${build} ${config_args})

find_program(consumer consumer PATHS ${build} ${build}/${CONFIG} NO_DEFAULT_PATH)
if(NOT consumer)
  message(FATAL_ERROR "consumer executable not found in ${build}")
endif()
run(${consumer})

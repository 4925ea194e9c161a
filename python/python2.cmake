# The module `asymopt` for a CPython 2.7 interpreter (ASYMOPT_PYTHON2=ON),
# compiled from the same sources as the CPython 3 module against the headers
# of Python2_EXECUTABLE and of the NumPy installed for it, and installed into
# that interpreter's site-packages by the component asymopt_python2:
#   cmake --install BUILD --component asymopt_python2
# tools/py27.sh does both steps for a given interpreter.
find_package(Python2 2.7 REQUIRED COMPONENTS Interpreter Development)

execute_process(
  COMMAND "${Python2_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
  OUTPUT_VARIABLE ASYMOPT_NUMPY_INCLUDE_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _asymopt_numpy_result)
if(NOT _asymopt_numpy_result EQUAL 0 OR NOT EXISTS
   "${ASYMOPT_NUMPY_INCLUDE_DIR}/numpy/arrayobject.h")
  message(FATAL_ERROR "NumPy headers not found for ${Python2_EXECUTABLE}")
endif()

Python2_add_library(asymopt_python2 MODULE asymoptmodule.cpp convert.cpp)
set_target_properties(asymopt_python2 PROPERTIES
  OUTPUT_NAME asymopt
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# NumPy's and the interpreter's headers are someone else's code: included as
# system headers, their own warnings stay out of the build's.
target_include_directories(asymopt_python2 SYSTEM PRIVATE
  "${ASYMOPT_NUMPY_INCLUDE_DIR}" ${Python2_INCLUDE_DIRS})
target_link_libraries(asymopt_python2 PRIVATE asymopt_routine_table asymopt_fp)
if(MSVC)
  target_compile_options(asymopt_python2 PRIVATE /W4)
endif()

install(TARGETS asymopt_python2
        LIBRARY DESTINATION "${Python2_SITEARCH}" COMPONENT asymopt_python2
        RUNTIME DESTINATION "${Python2_SITEARCH}" COMPONENT asymopt_python2)

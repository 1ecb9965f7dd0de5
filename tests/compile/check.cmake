# cmake -DCOMPILER=<c++> -DSOURCE_DIR=<project> -P check.cmake
#
# Compiles library_function.cpp as it stands and with each wrong use of
# SENTRUN_LIBRARY_FUNCTION: the first must compile, the others must not.
# The right use compiling with the same command shows that what stops the
# wrong ones is the wrong use, not the command.
foreach(case RIGHT WRONG_NAME WRONG_TYPE)
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only -D${case} -I${SOURCE_DIR}/src
      ${SOURCE_DIR}/tests/compile/library_function.cpp
    RESULT_VARIABLE status ERROR_VARIABLE diagnostics)
  if(case STREQUAL "RIGHT" AND NOT status EQUAL 0)
    message(FATAL_ERROR "the right use does not compile:\n${diagnostics}")
  elseif(NOT case STREQUAL "RIGHT" AND status EQUAL 0)
    message(FATAL_ERROR "${case}: the wrong use compiles")
  endif()
  message(STATUS "${case}: ${status}")
endforeach()

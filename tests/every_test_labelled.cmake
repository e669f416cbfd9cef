# Fails, naming them, when tests of the build in BUILD_DIR carry no label.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N -LE "." WORKING_DIRECTORY ${BUILD_DIR}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed:\n${listing}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" unlabelled "${listing}")
if(unlabelled)
  list(JOIN unlabelled "\n" names)
  message(FATAL_ERROR "Tests without a tier label:\n${names}")
endif()
message(STATUS "Every test has a tier label")

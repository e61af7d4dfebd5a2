# Build constants: version, short commit id and build time, fixed when the build is configured.
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE KORVANA_BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR NOT KORVANA_BUILD_ID MATCHES "^[0-9a-f]+$")
  set(KORVANA_BUILD_ID "0000000")
endif()
string(TIMESTAMP KORVANA_BUILD_EPOCH "%s" UTC)
set(KORVANA_VERSION "0.6.4")
set(KORVANA_OS_NAME "linux")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
add_library(korvana_build_info INTERFACE)
target_include_directories(korvana_build_info INTERFACE ${CMAKE_BINARY_DIR}/generated)

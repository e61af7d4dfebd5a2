# Test helpers shared by every module.
#   korvana_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABEL l] [TIMEOUT s] [PROPERTIES k v ...])
#     a GoogleTest executable whose cases ctest lists one by one, labelled `l` (default "unit").
#   korvana_fuzzer(NAME name SOURCES f.cpp ... LIBS lib ...)
#     a libFuzzer target, built only in the fuzz build, run by ctest for KORVANA_FUZZ_SECONDS.
#     Each one joins the aggregate target `korvana_fuzzers`: what the fuzz tree needs built, and no more.
include(GoogleTest)

# Extra compile options for code that exists only for the tests (scripts/test passes -Og: most of the
# sanitized build's time goes into code generation for test bodies, which run once and wait mostly).
set(KORVANA_TEST_CXX_FLAGS "" CACHE STRING "Extra compile options for test-only code")
separate_arguments(_korvana_test_cxx_flags UNIX_COMMAND "${KORVANA_TEST_CXX_FLAGS}")
function(korvana_test_code target)
  if(_korvana_test_cxx_flags)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${_korvana_test_cxx_flags}>)
  endif()
endfunction()
if(NOT KORVANA_FUZZ)
  find_package(GTest REQUIRED)
else()
  add_custom_target(korvana_fuzzers)
endif()

function(korvana_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;LABEL" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(KORVANA_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  korvana_test_code(${T_NAME})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})  # for tests/support
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # One label only: the discovered tests' properties travel as a flat list of pairs, where a list
  # value would split and shift every property after it.
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${T_LABEL} ${T_PROPERTIES})
endfunction()

function(korvana_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT KORVANA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  add_dependencies(korvana_fuzzers ${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${F_NAME}
           COMMAND ${F_NAME} -max_total_time=${KORVANA_FUZZ_SECONDS} -rss_limit_mb=2048 -malloc_limit_mb=1024
                   -print_final_stats=0 ${F_ARGS} ${corpus})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

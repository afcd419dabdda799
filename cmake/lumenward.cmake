# lw_package(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# One static library per package under internal/<name>, namespace lw::<name>.
# Tests named in TESTS are built into one test binary per package and
# registered with CTest.
function(lw_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(lw_${name} STATIC ${P_SOURCES})
  target_include_directories(lw_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(lw_${name} PUBLIC ${P_DEPS})
  add_library(lw::${name} ALIAS lw_${name})
  if(LW_BUILD_TESTS AND P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE lw_${name} lw_testing ${P_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "LW_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# lw_program(<name> SOURCES ... DEPS ...)
function(lw_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
endfunction()

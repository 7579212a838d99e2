# Warnings on and clean for our own targets.
function(tavrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual
                                           -Wno-missing-field-initializers)
endfunction()

# One test binary per library: tavrix_add_tests(<name> <library> sources...)
function(tavrix_add_tests name lib)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${lib} tavrix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  tavrix_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

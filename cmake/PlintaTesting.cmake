# plinta_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TSAN] [RESOURCES <dir>])
#
# One GoogleTest executable registered with CTest. Test programs go to
# build/tests, not build/bin, so a test's "Data" folder never mixes with the
# tester's. TSAN marks tests of threaded code: the ThreadSanitizer build of
# scripts/test builds and runs exactly those (target plinta_tsan_tests, label
# "tsan").
find_package(GTest REQUIRED)
add_custom_target(plinta_tsan_tests)
function(plinta_add_test name)
  cmake_parse_arguments(T "TSAN" "RESOURCES;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PLINTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PLINTA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_RESOURCES)
    plinta_add_resources(${name} ${T_RESOURCES})
  endif()
  set(_labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND _labels tsan)
    add_dependencies(plinta_tsan_tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp second_deadlock_stack=1;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1;QT_QPA_PLATFORM=offscreen")
endfunction()

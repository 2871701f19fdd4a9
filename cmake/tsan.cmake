# The threads, shown safe rather than assumed: the program's core once more
# under ThreadSanitizer, and the tests that run the walk, the deletion
# engine, the worker threads and the readers ahead through it. Any report
# fails the test that caused it; nothing is suppressed. A canary with a
# race of its own must be caught, so that a sanitizer that stopped looking
# cannot pass for a clean one.
# Built lighter than the other variants, for CI's time: only what the
# walk's tests link, optimised a little, with line tables for the reports.
set(KESTRIM_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer -O1
    -gline-tables-only)
set(KESTRIM_TSAN_SOURCES ${KESTRIM_SOURCES})
list(FILTER KESTRIM_TSAN_SOURCES INCLUDE REGEX
     "/(platform|removal)/|/app/output\\.cc$|/text/terminal\\.cc$")
add_library(kestrim_core_tsan STATIC ${KESTRIM_TSAN_SOURCES})
target_include_directories(kestrim_core_tsan PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(kestrim_core_tsan PUBLIC
                           KESTRIM_VERSION="${PROJECT_VERSION}")
target_compile_options(kestrim_core_tsan PUBLIC ${KESTRIM_TSAN_FLAGS}
                       PRIVATE ${KESTRIM_WARNINGS} -fno-exceptions -fno-rtti)
target_link_options(kestrim_core_tsan PUBLIC ${KESTRIM_TSAN_FLAGS})
target_link_libraries(kestrim_core_tsan PUBLIC ${KESTRIM_URING}
                      Threads::Threads)
add_executable(kestrim_thread_tests
               platform/delete_queue_test.cc platform/open_ahead_test.cc
               platform/worker_pool_test.cc
               removal/walk_test.cc removal/walk_faults_test.cc
               removal/walk_swaps_test.cc)
target_link_libraries(kestrim_thread_tests PRIVATE kestrim_core_tsan
                      kestrim_testing GTest::gtest_main)
target_compile_options(kestrim_thread_tests PRIVATE ${KESTRIM_WARNINGS})
if(TARGET slowfs)
  target_compile_definitions(kestrim_thread_tests PRIVATE
                             SLOWFS="$<TARGET_FILE:slowfs>")
  add_dependencies(kestrim_thread_tests slowfs)
else()
  target_compile_definitions(kestrim_thread_tests PRIVATE SLOWFS="")
endif()
set(KESTRIM_TSAN_OPTIONS "TSAN_OPTIONS=halt_on_error=1:exitcode=66")
gtest_discover_tests(kestrim_thread_tests TEST_PREFIX "tsan."
                     DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT ${KESTRIM_TSAN_OPTIONS})

add_executable(tsan_canary tests/tsan_canary.cc)
target_compile_options(tsan_canary PRIVATE ${KESTRIM_TSAN_FLAGS})
target_link_options(tsan_canary PRIVATE ${KESTRIM_TSAN_FLAGS})
target_link_libraries(tsan_canary PRIVATE Threads::Threads)
add_test(NAME tsan.canary COMMAND tsan_canary)
set_tests_properties(tsan.canary PROPERTIES
                     ENVIRONMENT ${KESTRIM_TSAN_OPTIONS}
                     PASS_REGULAR_EXPRESSION "ThreadSanitizer: data race")

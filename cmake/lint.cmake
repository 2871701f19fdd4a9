# Formatting and static analysis of the program's own sources, each as one
# test: any difference from .clang-format, or any clang-tidy finding under
# .clang-tidy, fails it.
find_program(KESTRIM_CLANG_FORMAT NAMES clang-format clang-format-14 REQUIRED)
find_program(KESTRIM_CLANG_TIDY NAMES clang-tidy clang-tidy-14 REQUIRED)

file(GLOB_RECURSE KESTRIM_FORMATTED CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/app/*.cc ${PROJECT_SOURCE_DIR}/app/*.h
     ${PROJECT_SOURCE_DIR}/bench/*.cc
     ${PROJECT_SOURCE_DIR}/platform/*.cc ${PROJECT_SOURCE_DIR}/platform/*.h
     ${PROJECT_SOURCE_DIR}/removal/*.cc ${PROJECT_SOURCE_DIR}/removal/*.h
     ${PROJECT_SOURCE_DIR}/tests/*.cc ${PROJECT_SOURCE_DIR}/tests/*.h
     ${PROJECT_SOURCE_DIR}/text/*.cc ${PROJECT_SOURCE_DIR}/text/*.h)
add_test(NAME lint.clang_format
         COMMAND ${KESTRIM_CLANG_FORMAT} --dry-run --Werror ${KESTRIM_FORMATTED})

# In two halves, each a test, so that the two run side by side: one alone
# is the longest test of all, and CI's time would wait on it. Sources go to
# the halves in turn, so that each gets its share of the heavy ones.
set(KESTRIM_TIDY_ALL ${KESTRIM_SOURCES} ${PROJECT_SOURCE_DIR}/app/main.cc)
set(KESTRIM_TIDY_HALVES 0 1)
set(KESTRIM_TIDY_0)
set(KESTRIM_TIDY_1)
set(half 0)
foreach(source IN LISTS KESTRIM_TIDY_ALL)
  list(APPEND KESTRIM_TIDY_${half} ${source})
  math(EXPR half "1 - ${half}")
endforeach()
foreach(half IN LISTS KESTRIM_TIDY_HALVES)
  add_test(NAME lint.clang_tidy_${half}
           COMMAND ${KESTRIM_CLANG_TIDY} -p ${CMAKE_BINARY_DIR} --quiet
                   ${KESTRIM_TIDY_${half}})
  # Among the longest tests: started first, so that the others fill the
  # time beside them rather than after them (a fresh build has no timings
  # to go by).
  set_tests_properties(lint.clang_tidy_${half} PROPERTIES COST 70)
endforeach()

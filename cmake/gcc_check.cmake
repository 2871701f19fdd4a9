# A second compiler, when asked for (the ci preset does): the program, its
# tests and their helpers are built once more with GCC, as part of this
# build and with this build's warnings-as-errors setting, and that build's
# own tests (unit, end-to-end, package) run as one test here. GCC warns
# about things clang does not, in test code too, and a user's plain build
# on Debian uses GCC.
include(ExternalProject)
find_program(KESTRIM_GXX NAMES g++ REQUIRED)
ExternalProject_Add(kestrim_gcc
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/gcc
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KESTRIM_GXX}
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DKESTRIM_WERROR=${KESTRIM_WERROR}
             -DKESTRIM_TESTS=ON
             -DKESTRIM_SANITIZERS=OFF
             -DKESTRIM_GCC_CHECK=OFF
             -DKESTRIM_LINT=OFF
             -DKESTRIM_FUZZERS=OFF
             -DKESTRIM_BUILD_CHECK=OFF
             # The clang build runs the cases through sshfs; its round
             # trips would only add time here.
             -DKESTRIM_SSHFS_TESTS=OFF
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
# The cases through the FUSE stand-in are left to the clang builds: they
# wait on round trips, the same whichever compiler built the program.
add_test(NAME gcc.tests
         COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_BINARY_DIR}/gcc
                 --output-on-failure --parallel 2 --timeout 600
                 --exclude-regex "OnAFuseMount|OnSshfs")
set_tests_properties(gcc.tests PROPERTIES COST 70)

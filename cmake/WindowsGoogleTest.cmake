# GoogleTest for the Windows build: the distribution ships it as sources only (package
# googletest), so it is built here with the cross toolchain, as static libraries linked into each
# test program together with the static runtime (the toolchain's -static flags). The test
# programs then run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(QINTARA_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest's sources, built for the Windows tests")
if(NOT EXISTS ${QINTARA_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are not in ${QINTARA_GTEST_SOURCE_DIR}: "
                        "scripts/windows-deps installs them (package googletest)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
# Windows threads, not the POSIX layer of the runtime, as a native build of it would use.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)

# Its sources are not ours: built without our -Werror, with their own warning set.
get_directory_property(_qintara_options COMPILE_OPTIONS)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
add_subdirectory(${QINTARA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${_qintara_options})
if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
endif()

enable_testing()
include(GoogleTest)
# Listing a program's tests needs wine: done when ctest runs, not at build time, so that a build
# works without a wine environment.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

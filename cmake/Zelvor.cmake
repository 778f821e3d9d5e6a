# Build conventions shared by every module.
#
# Portable libraries hold the decisions and never include <windows.h>; they are built natively
# (host g++, sanitizers) and for Windows. Windows libraries are the thin Win32 layer and exist
# only in the cross builds. Each folder under src/ and tests/ that has a CMakeLists.txt is added
# automatically, so a new module needs no edit outside its own folder.

if(WIN32)
  set(ZELVOR_WINDOWS ON)
else()
  set(ZELVOR_WINDOWS OFF)
endif()

add_library(zelvor_options INTERFACE)
target_compile_features(zelvor_options INTERFACE cxx_std_20)
target_include_directories(zelvor_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(zelvor_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
# A result or a thread start that the caller drops is an error, not a warning: a failure dropped
# unseen is a failure reported as success.
target_compile_options(zelvor_options INTERFACE -Werror=unused-result)
# Asio is compiled once (common_asio) instead of in every translation unit.
target_compile_definitions(zelvor_options INTERFACE BOOST_ASIO_SEPARATE_COMPILATION
                                                    BOOST_ASIO_NO_DEPRECATED)

# Crash points (txn/engine/crash_point.h) exist in the native test build and in windows-e2e,
# never in the release Windows build. Their definition travels with txn_engine, and the Wine test
# profile's only to the files that read it (zelvor_wine_test_profile), not to every target: code
# that reads neither compiles alike in the release and the windows-e2e build, so the second build
# takes it from the compiler cache. scripts/check-build-defines (a test) proves that every file
# that reads one is compiled with it.
if(NOT ZELVOR_WINDOWS OR ZELVOR_WINE_TEST_PROFILE)
  set(ZELVOR_CRASH_POINTS ON)
else()
  set(ZELVOR_CRASH_POINTS OFF)
endif()

if(ZELVOR_WINDOWS)
  # The cross build sees only the third-party headers it needs, never all of /usr/include.
  set(ZELVOR_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${ZELVOR_THIRD_PARTY_INCLUDE})
  foreach(dir boost nlohmann)
    if(NOT EXISTS ${ZELVOR_THIRD_PARTY_INCLUDE}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${ZELVOR_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(zelvor_options SYSTEM INTERFACE ${ZELVOR_THIRD_PARTY_INCLUDE})
  # One compiler cache for the cross build folders under build/: paths under the source folder
  # are hashed relative to the build folder, so the windows-e2e build takes every file it compiles
  # alike from the release build instead of compiling it again.
  find_program(ZELVOR_CCACHE ccache)
  if(ZELVOR_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_DIR=${CMAKE_SOURCE_DIR}/build/ccache
                 CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
                 ${ZELVOR_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
  target_compile_definitions(zelvor_options INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE
                                                      _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_compile_options(zelvor_options INTERFACE -Wa,-mbig-obj)
  # Sections aligned to whole pages in the file let the loader map the image instead of copying
  # it into private memory.
  target_link_options(zelvor_options INTERFACE -static -static-libgcc -static-libstdc++
                      -Wl,--file-alignment,4096)
  target_link_libraries(zelvor_options INTERFACE ws2_32 mswsock bcrypt advapi32 iphlpapi
                                                 rstrtmgr userenv kernel32)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # -O2 rather than CMake's -O3. Test programs lower it for their own files (zelvor_test).
    set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
    set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
  endif()
else()
  find_package(Threads REQUIRED)
  target_link_libraries(zelvor_options INTERFACE Threads::Threads)
  # lld links the sanitized test programs about three times faster than ld.
  find_program(ZELVOR_LLD ld.lld)
  if(ZELVOR_LLD)
    target_link_options(zelvor_options INTERFACE -fuse-ld=lld)
  endif()
  if(ZELVOR_SANITIZE)
    target_compile_options(zelvor_options INTERFACE -fsanitize=address,undefined
                                                    -fno-sanitize-recover=undefined
                                                    -fno-omit-frame-pointer)
    target_link_options(zelvor_options INTERFACE -fsanitize=address,undefined)
  endif()
endif()

# zelvor_wine_test_profile(<file>...): files of the current folder that read the Wine test profile
# (common/win/wine_test_profile.h). They are compiled with it in the windows-e2e build.
function(zelvor_wine_test_profile)
  if(ZELVOR_WINE_TEST_PROFILE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS ZELVOR_WINE_TEST_PROFILE=1)
  endif()
endfunction()

# zelvor_library(<name> [WINDOWS] SOURCES ... [DEPS ...])
function(zelvor_library name)
  cmake_parse_arguments(ARG "WINDOWS" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_WINDOWS AND NOT ZELVOR_WINDOWS)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC zelvor_options ${ARG_DEPS})
endfunction()

# zelvor_executable(<name> [WINDOWS] [OUTPUT_NAME n] SOURCES ... [DEPS ...])
function(zelvor_executable name)
  cmake_parse_arguments(ARG "WINDOWS" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  if(ARG_WINDOWS AND NOT ZELVOR_WINDOWS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zelvor_options ${ARG_DEPS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
endfunction()

# zelvor_test(<name> [WINDOWS|E2E] SOURCES ... [DEPS ...] [ENVIRONMENT ...] [TIMEOUT s]
#             [RESOURCE_LOCK name])
#
# A portable test runs natively (one ctest test per case) and, in the release cross build, under
# Wine as one ctest test. A WINDOWS test exists only in the release cross build; an E2E test only
# in the windows-e2e build, whose executables carry the Wine test profile.
function(zelvor_test name)
  cmake_parse_arguments(ARG "WINDOWS;E2E" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  if((ARG_WINDOWS OR ARG_E2E) AND NOT ZELVOR_WINDOWS)
    return()
  endif()
  # The windows-e2e build runs only the end-to-end tests; the release build runs the rest.
  if(ZELVOR_WINE_TEST_PROFILE AND NOT ARG_E2E)
    return()
  endif()
  if(ARG_E2E AND NOT ZELVOR_WINE_TEST_PROFILE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zelvor_options ${ARG_DEPS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  if(ZELVOR_WINDOWS)
    # The code under test is in the libraries, built with the release flags; a test's own files
    # (cases, fakes, matchers) compile about a fifth faster at -O1 and run no less well.
    target_compile_options(${name} PRIVATE -O1)
  else()
    # Without debug information a test's own files compile a fifth faster; a sanitizer's report
    # still names their functions, and the libraries keep the build's line tables.
    target_compile_options(${name} PRIVATE -g0)
  endif()
  # Tests may include shared test helpers as "tests/...".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ZELVOR_WINDOWS)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      FIXTURES_REQUIRED wine_prefix
      ENVIRONMENT "WINEPREFIX=${ZELVOR_WINE_PREFIX};WINEDEBUG=-all;${ARG_ENVIRONMENT}")
    if(ARG_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                         ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(zelvor_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

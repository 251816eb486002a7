# Precompiled headers. Reading the standard library, fmt and GoogleTest is
# most of what compiling one of our files costs (about 3 of its 4.5 s), and
# each of the four build trees reads them again for every file: one header
# set per kind of target, compiled once per tree and reused by every module
# or test. g++ only: it falls back to reading the headers when a target's
# flags differ, where clang stops with an error (the fuzzing tree).
option(PEMBERDAX_PCH "Precompile the common headers (g++)" ON)

set(PEMBERDAX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)

if(PEMBERDAX_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The GTK side compiles with -pthread (it defines _REENTRANT), and a
  # precompiled header serves only files compiled with the same macros:
  # every file gets it, which changes nothing else on glibc.
  add_compile_options(-pthread)
  add_library(pemberdax_module_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled.cpp)
  target_compile_options(pemberdax_module_pch PRIVATE ${PEMBERDAX_WARNINGS})
  target_link_libraries(pemberdax_module_pch PRIVATE fmt::fmt)
  target_precompile_headers(pemberdax_module_pch PRIVATE ${PEMBERDAX_PCH_HEADERS})

  add_library(pemberdax_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled.cpp)
  target_compile_options(pemberdax_test_pch PRIVATE ${PEMBERDAX_WARNINGS})
  target_compile_definitions(pemberdax_test_pch PRIVATE GTEST_HAS_PTHREAD=1)
  target_link_libraries(pemberdax_test_pch PRIVATE fmt::fmt GTest::gtest)
  target_precompile_headers(pemberdax_test_pch PRIVATE ${PEMBERDAX_PCH_HEADERS} <gtest/gtest.h>)
endif()

# pemberdax_use_pch(target module|test)
function(pemberdax_use_pch target kind)
  if(TARGET pemberdax_${kind}_pch)
    target_precompile_headers(${target} REUSE_FROM pemberdax_${kind}_pch)
  endif()
endfunction()

# pemberdax_skip_pch(file...): g++ 12 reports array bounds in std::string's
# copy, which are not there, for these files once the headers come
# precompiled; they read the headers as before.
function(pemberdax_skip_pch)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

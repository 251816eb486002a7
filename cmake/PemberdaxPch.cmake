# Precompiled headers: the standard library, fmt and GoogleTest take about
# 2.5 s to parse in every unit, most of a unit's time in the sanitizer
# trees. Each family of compile flags gets one precompiled header, built
# once by a host target and reused by every target of that family; a PCH
# made with other flags is refused by clang and ignored by g++, so a target
# always takes its family's host. Only system and third-party headers go in:
# they define nothing our units could mean otherwise.
# Not for g++ (12): from a precompiled header it reports its own flow
# warnings (bounds, overflowing copies) on libstdc++'s inlined string code,
# which it hides when the same headers are read as text.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(pemberdax_pch_default OFF)
else()
  set(pemberdax_pch_default ON)
endif()
option(PEMBERDAX_PCH "Precompile the standard, fmt and GoogleTest headers" ${pemberdax_pch_default})

set(PEMBERDAX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <vector>
  <fmt/format.h>)

# GLib's and the threads' flags bring -pthread to some targets (for clang
# another language mode): every target and header of a family has it.
set(PEMBERDAX_PCH_OPTIONS -pthread)

# pemberdax_pch_family(NAME name [HEADERS h...] [OPTIONS o...] [LIBS l...])
# A host for the targets built with `OPTIONS` and the usage requirements of
# `LIBS` (macros such as FMT_SHARED must match): the common headers plus
# `HEADERS`. A target joins a family with the target property
# PEMBERDAX_PCH_FAMILY (default lib; none keeps it out).
set(pemberdax_pch_host_source ${CMAKE_BINARY_DIR}/pemberdax_pch_host.cpp)
file(CONFIGURE OUTPUT ${pemberdax_pch_host_source} CONTENT "// The precompiled header's host: no code of its own.\n")
define_property(TARGET PROPERTY PEMBERDAX_PCH_FAMILY BRIEF_DOCS "Family of the target's precompiled header"
  FULL_DOCS "lib (default), test, or another pemberdax_pch_family; none: no precompiled header")
function(pemberdax_pch_family)
  cmake_parse_arguments(F "" "NAME" "HEADERS;OPTIONS;LIBS" ${ARGN})
  if(NOT PEMBERDAX_PCH)
    return()
  endif()
  set(host pemberdax_pch_${F_NAME})
  add_library(${host} STATIC EXCLUDE_FROM_ALL ${pemberdax_pch_host_source})
  target_compile_options(${host} PRIVATE ${F_OPTIONS} ${PEMBERDAX_PCH_OPTIONS})
  target_link_libraries(${host} PRIVATE ${F_LIBS})
  target_precompile_headers(${host} PRIVATE ${PEMBERDAX_PCH_HEADERS} ${F_HEADERS})
  set_target_properties(${host} PROPERTIES PEMBERDAX_PCH_FAMILY none UNITY_BUILD OFF)
endfunction()

# Our own libraries and programs; the tests, with their own level and
# GoogleTest.
pemberdax_pch_family(NAME lib OPTIONS ${PEMBERDAX_WARNINGS} LIBS fmt::fmt)
pemberdax_pch_family(NAME test HEADERS <gtest/gtest.h> OPTIONS ${PEMBERDAX_TEST_OPTIONS}
  LIBS fmt::fmt GTest::gtest)

# Every C++ target under `dir`, recursively.
function(pemberdax_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pemberdax_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists: each compiled target takes its family's
# header. fmt comes with every library already (base links it); linking it
# here makes its macro the same as in the header for the rest.
function(pemberdax_apply_pch)
  if(NOT PEMBERDAX_PCH)
    return()
  endif()
  pemberdax_pch_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(family ${target} PEMBERDAX_PCH_FAMILY)
    if(NOT family)
      set(family lib)
    endif()
    if(family STREQUAL "none")
      continue()
    endif()
    if(NOT TARGET pemberdax_pch_${family})
      message(FATAL_ERROR "${target}: no precompiled header family ${family}")
    endif()
    target_link_libraries(${target} PRIVATE fmt::fmt)
    target_compile_options(${target} PRIVATE ${PEMBERDAX_PCH_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM pemberdax_pch_${family})
  endforeach()
endfunction()

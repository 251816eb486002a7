# Header-only helpers every test may use (pemberdax/testing/...): data
# files, temporary folders, child processes, a fixed clock.
add_library(pemberdax_test_support INTERFACE)
target_include_directories(pemberdax_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../core/tests/support/include)
target_link_libraries(pemberdax_test_support INTERFACE pemberdax_base)

# New vaults at the cheapest Argon2id costs, for the test binaries (see
# fast_vault_kdf.cpp). An object library: its definition is on the link line
# before the crypto archive, whose own is then never pulled.
add_library(pemberdax_fast_vault_kdf OBJECT ${CMAKE_CURRENT_LIST_DIR}/../core/tests/support/src/fast_vault_kdf.cpp)
target_link_libraries(pemberdax_fast_vault_kdf PRIVATE pemberdax_crypto)

# The global allocation functions and free() replaced, to look at what a
# binary gives back (pemberdax/testing/freed_memory.hpp). Only for the
# binaries that ask for it: a test's own, as every block freed is cleared.
add_library(pemberdax_freed_memory_probe OBJECT ${CMAKE_CURRENT_LIST_DIR}/../core/tests/support/src/freed_memory_probe.cpp)
target_link_libraries(pemberdax_freed_memory_probe PRIVATE pemberdax_test_support)
target_compile_options(pemberdax_freed_memory_probe PRIVATE ${PEMBERDAX_WARNINGS})

# The binaries the sanitizer runs build (`--target`), gathered from the
# labels below: every core binary and each labelled `unit` (no display, no
# browser) for ASan/UBSan, each labelled `threads` for TSan.
add_custom_target(unit_test_targets)
add_custom_target(threads_test_targets)

# A test's own files at -Og in the release tree: they are two thirds of
# its compile time, -Og takes a quarter off -O1's, and the libraries they
# test keep the release level.
set(PEMBERDAX_TEST_OPTIONS ${PEMBERDAX_WARNINGS} $<$<CONFIG:RelWithDebInfo>:-Og>)

# pemberdax_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS l...] [PROGRAM_KDF])
# One GoogleTest binary; every case becomes a CTest test, labelled core or
# desktop by where it lives, plus any LABELS given. Its new vaults take the
# cheapest key costs unless PROGRAM_KDF asks for the program's.
function(pemberdax_add_test)
  cmake_parse_arguments(T "PROGRAM_KDF" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${PEMBERDAX_TEST_OPTIONS})
  set_target_properties(${T_NAME} PROPERTIES PEMBERDAX_PCH_FAMILY test)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pemberdax_test_support GTest::gtest GTest::gtest_main)
  if(NOT T_PROGRAM_KDF)
    target_link_libraries(${T_NAME} PRIVATE pemberdax_fast_vault_kdf)
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    PEMBERDAX_SOURCE_DIR="${PEMBERDAX_SOURCE_DIR}"
    PEMBERDAX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  set(labels ${T_LABELS})
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}" "${PEMBERDAX_SOURCE_DIR}/core/" in_core)
  if(in_core EQUAL 0)
    list(APPEND labels core)
  else()
    list(APPEND labels desktop)
  endif()
  if("core" IN_LIST labels OR "unit" IN_LIST labels)
    add_dependencies(unit_test_targets ${T_NAME})
  endif()
  if("threads" IN_LIST labels)
    add_dependencies(threads_test_targets ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PEMBERDAX_SOURCE_DIR=${PEMBERDAX_SOURCE_DIR}")
  pemberdax_label_discovered_tests(${T_NAME} "${labels}")
endfunction()

# Gives every test gtest_discover_tests found in `target` the list `labels`:
# given in its PROPERTIES, a list is split, and each test keeps only the
# first label.
function(pemberdax_label_discovered_tests target labels)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# pemberdax_module(NAME m SOURCES a.cpp ... [PUBLIC libs...] [PRIVATE libs...]
#                  [INCLUDE dir])
# One static library per module: pemberdax_<m>, public headers under INCLUDE
# (the tree's include/ folder), warnings as errors in our own code.
function(pemberdax_module)
  cmake_parse_arguments(M "" "NAME;INCLUDE" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(pemberdax_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(pemberdax_${M_NAME} PUBLIC ${M_INCLUDE})
  target_compile_options(pemberdax_${M_NAME} PRIVATE ${PEMBERDAX_WARNINGS})
  target_link_libraries(pemberdax_${M_NAME} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()

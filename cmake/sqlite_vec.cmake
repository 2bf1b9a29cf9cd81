# The sqlite-vec extension is fetched and verified by scripts/setup; every
# program loads it from its own directory, so it is copied beside them.
set(VELMORA_VEC_SOURCE "${CMAKE_SOURCE_DIR}/build/sqlite-vec/vec0.so")
if(NOT EXISTS "${VELMORA_VEC_SOURCE}")
  message(FATAL_ERROR
    "sqlite-vec extension missing (${VELMORA_VEC_SOURCE}): run scripts/setup first")
endif()
set(VELMORA_VEC_TARGET "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/vec0.so")
add_custom_command(
  OUTPUT "${VELMORA_VEC_TARGET}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${VELMORA_VEC_SOURCE}" "${VELMORA_VEC_TARGET}"
  DEPENDS "${VELMORA_VEC_SOURCE}"
  COMMENT "Copying sqlite-vec beside the programs")
add_custom_target(sqlite_vec_extension ALL DEPENDS "${VELMORA_VEC_TARGET}")

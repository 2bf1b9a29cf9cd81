# The sqlite-vec extension is fetched and verified by scripts/setup; velmora_kb
# carries it inside its program file (kb/CMakeLists.txt embeds it).
set(VELMORA_VEC_SOURCE "${CMAKE_SOURCE_DIR}/build/sqlite-vec/vec0.so")
if(NOT EXISTS "${VELMORA_VEC_SOURCE}")
  message(FATAL_ERROR
    "sqlite-vec extension missing (${VELMORA_VEC_SOURCE}): run scripts/setup first")
endif()

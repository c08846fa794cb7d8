# Precompiled headers shared across the project's targets. Most sources include the standard
# library and the JSON header (and the tests GoogleTest), whose parsing dominated each file's
# compile time; one precompiled copy per kind of target replaces that work. Targets reuse a
# provider's header instead of building their own, which would cost as much as it saves for
# the many small targets.
option(BRELVO_PCH "Share precompiled standard, JSON and test headers across the project's targets" ON)

set(BRELVO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string>
  <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)

# brelvo_pch_provider(<name> [LIBS ...] [HEADERS ...]): a target that only builds the shared header.
function(brelvo_pch_provider name)
  if(NOT BRELVO_PCH)
    return()
  endif()
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  if(NOT EXISTS "${source}")
    file(WRITE "${source}" "// Only here to build the precompiled header.\n")
  endif()
  add_library(${name} OBJECT "${source}")
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${P_LIBS})
  target_precompile_headers(${name} PRIVATE ${BRELVO_PCH_HEADERS} ${P_HEADERS})
  brelvo_target(${name} NO_PCH)
endfunction()

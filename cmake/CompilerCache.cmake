# Compiles through ccache when it is installed and no launcher was chosen, so that a second
# build folder or a rebuild after a small change recompiles only what changed. ccache caches
# sources that use the shared precompiled headers only with two relaxations, set here for it.
find_program(BRELVO_CCACHE ccache)
if(BRELVO_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_${lang}_COMPILER_LAUNCHER})
      set(CMAKE_${lang}_COMPILER_LAUNCHER
        "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${BRELVO_CCACHE}")
    endif()
  endforeach()
endif()

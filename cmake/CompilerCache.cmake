# Compiles through ccache when it is installed and no launcher was chosen, so that a second
# build folder or a rebuild after a small change recompiles only what changed.
find_program(BRELVO_CCACHE ccache)
if(BRELVO_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_${lang}_COMPILER_LAUNCHER})
      set(CMAKE_${lang}_COMPILER_LAUNCHER "${BRELVO_CCACHE}")
    endif()
  endforeach()
endif()

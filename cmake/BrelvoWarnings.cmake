# Compiling a target's sources in batches parses and generates the shared headers' code once
# per batch instead of once per file.
option(BRELVO_UNITY "Compile each target's sources in combined batches" ON)
set(BRELVO_UNITY_BATCH 8 CACHE STRING "Sources per combined batch")

# Strict warnings for the project's own targets only; third-party code keeps its own flags.
# brelvo_target(<target> [NO_PCH]): also reuses the shared precompiled header of its kind, the
# provider named by BRELVO_PCH_FROM in the calling folder (brelvo_pch unless set).
function(brelvo_target target)
  cmake_parse_arguments(B "NO_PCH" "" "" ${ARGN})
  # Designated initialisers that leave fields at their defaults are the house style for options
  # records; g++ 12 would warn on each.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12's inlining reports overlapping and out-of-bounds copies inside std::string for
    # `"literal" + str` (more of them once the standard headers come precompiled), and in -O3
    # uninitialised strings in tables of cases, none of which can happen (its known false
    # positives). Other compilers keep the warnings, and AddressSanitizer checks the bounds at
    # run time.
    target_compile_options(${target} PRIVATE -Wno-restrict $<$<CONFIG:Release>:-Wno-maybe-uninitialized>
      -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  if(BRELVO_TEST_CODE)
    # The tests' own code (and their fakes and helpers) is not what a user runs: -Og compiles
    # it in about 60 % of the time -O1 takes (a third of -O3's), and the library it tests keeps
    # its own level. Under the sanitizers it keeps AddressSanitizer and drops UBSan, whose checks
    # on the assertion and fixture code doubled its compile time while the library keeps both.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Og>)
    if(BRELVO_SANITIZE)
      target_compile_options(${target} PRIVATE -fno-sanitize=undefined $<$<CONFIG:RelWithDebInfo>:-Og>)
    endif()
  endif()
  if(BRELVO_SANITIZE)
    # g++ 12's flow analysis reports uninitialised reads inside the standard library (std::regex,
    # std::function) once the sanitizers instrument it; the optimised build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(BRELVO_PCH)
    # A precompiled header is refused when a macro it depends on differs; the threads flag of
    # some packages defines this one, so every target defines it alike.
    target_compile_definitions(${target} PRIVATE _REENTRANT)
    # Likewise for position-independent code: programs compile as libraries do (-fPIC after
    # CMake's -fPIE), which links into the same position-independent executables.
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  if(BRELVO_UNITY AND NOT B_NO_PCH)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRELVO_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Within a combined file every source but the first counts as a header to g++, which then
      # warns on each class that holds a type of that source's anonymous namespace.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(BRELVO_PCH AND NOT B_NO_PCH)
    if(NOT BRELVO_PCH_FROM)
      set(BRELVO_PCH_FROM brelvo_pch)
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    # Header-only and generated-C targets have nothing to precompile for.
    if(sources)
      target_precompile_headers(${target} REUSE_FROM ${BRELVO_PCH_FROM})
    endif()
  endif()
endfunction()

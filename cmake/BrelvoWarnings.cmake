# Strict warnings for the project's own targets only; third-party code keeps its own flags.
function(brelvo_target target)
  # Designated initialisers that leave fields at their defaults are the house style for options
  # records; g++ 12 would warn on each.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12's -O3 inlining reports overlapping copies inside std::string for `"literal" + str`
    # and uninitialised strings in tables of cases, neither of which can happen (its known false
    # positives); other compilers, and the -O2 builds for uninitialised reads, keep the warnings.
    target_compile_options(${target} PRIVATE -Wno-restrict $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
  endif()
  if(BRELVO_SANITIZE)
    # g++ 12's flow analysis reports uninitialised reads inside the standard library (std::regex,
    # std::function) once the sanitizers instrument it; the optimised build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

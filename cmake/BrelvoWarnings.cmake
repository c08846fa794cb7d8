# Strict warnings for the project's own targets only; third-party code keeps its own flags.
function(brelvo_target target)
  # Designated initialisers that leave fields at their defaults are the house style for options
  # records; g++ 12 would warn on each.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(BRELVO_SANITIZE)
    # g++ 12's flow analysis reports uninitialised reads inside the standard library (std::regex,
    # std::function) once the sanitizers instrument it; the optimised build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

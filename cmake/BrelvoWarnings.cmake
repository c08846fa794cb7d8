# Strict warnings for the project's own targets only; third-party code keeps its own flags.
function(brelvo_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

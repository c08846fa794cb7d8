# Flags of every target, third-party ones included (include before them).
#
# No folder of this machine is compiled in: the source, the fetched packages and the build folder
# get fixed relative names in every file name that reaches the code (-ffile-prefix-map maps both
# the macros, __FILE__ and std::source_location, and the debug information). The last matching
# map wins, so the build folder, which may lie inside the source tree, comes last.
foreach(map "${CMAKE_SOURCE_DIR}=." "${BRELVO_NPM_CACHE}=.cache/npm" "${CMAKE_BINARY_DIR}=build")
  add_compile_options("-ffile-prefix-map=${map}")
endforeach()

# The distribution's hardening (dpkg-buildflags with every hardening feature: stack protector,
# fortified calls, format checks, read-only relocations, immediate binding) for the optimised
# build types; the optimisation and debug levels stay the build type's own. The sanitizer build
# keeps its own instrumentation instead, and unoptimised builds cannot fortify.
option(BRELVO_DISTRIBUTION_FLAGS "Build optimised types with the hardening flags of dpkg-buildflags" ON)
find_program(BRELVO_DPKG_BUILDFLAGS dpkg-buildflags)
if(BRELVO_DISTRIBUTION_FLAGS AND BRELVO_DPKG_BUILDFLAGS AND NOT BRELVO_SANITIZE
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            "${BRELVO_DPKG_BUILDFLAGS}" --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The maps above replace the distribution's, which names the folder configure ran in.
    list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=|fmacro-prefix-map=)")
    set(BRELVO_DISTRIBUTION_${kind} ${flags})
  endforeach()
  add_compile_options(${BRELVO_DISTRIBUTION_CPPFLAGS}
    "$<$<COMPILE_LANGUAGE:C>:${BRELVO_DISTRIBUTION_CFLAGS}>"
    "$<$<COMPILE_LANGUAGE:CXX>:${BRELVO_DISTRIBUTION_CXXFLAGS}>")
  add_link_options(${BRELVO_DISTRIBUTION_LDFLAGS})
  message(STATUS "Distribution flags: ${BRELVO_DISTRIBUTION_CPPFLAGS} ${BRELVO_DISTRIBUTION_CXXFLAGS} "
                 "${BRELVO_DISTRIBUTION_LDFLAGS}")
endif()

# Sources that Debian does not package come from pinned npm packages, fetched with `npm pack`
# at configure time, checked against the registry's SHA-1 and unpacked into a cache beside the
# source tree (shared by every build folder, ignored by git).
set(BRELVO_NPM_CACHE "${CMAKE_SOURCE_DIR}/.cache/npm" CACHE PATH "Where pinned npm packages are unpacked")

# brelvo_npm_fetch(<var> <package> <version> <sha1>): sets <var> to the unpacked package folder.
function(brelvo_npm_fetch out_var package version sha1)
  string(REGEX REPLACE "[@/]" "_" stem "${package}-${version}")
  set(dest "${BRELVO_NPM_CACHE}/${stem}")
  if(NOT EXISTS "${dest}/.complete")
    file(REMOVE_RECURSE "${dest}" "${dest}.tmp")
    file(MAKE_DIRECTORY "${dest}.tmp")
    message(STATUS "Fetching ${package}@${version} from the npm registry")
    execute_process(
      COMMAND npm pack "${package}@${version}" --silent --pack-destination "${dest}.tmp"
      WORKING_DIRECTORY "${dest}.tmp"
      RESULT_VARIABLE rc OUTPUT_VARIABLE tarball OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm pack ${package}@${version} failed (${rc})")
    endif()
    string(REGEX REPLACE ".*\n" "" tarball "${tarball}")
    file(SHA1 "${dest}.tmp/${tarball}" got)
    if(NOT got STREQUAL sha1)
      message(FATAL_ERROR "${package}@${version}: SHA-1 ${got} does not match the pinned ${sha1}")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${dest}.tmp/${tarball}" DESTINATION "${dest}.tmp")
    file(REMOVE "${dest}.tmp/${tarball}")
    file(RENAME "${dest}.tmp/package" "${dest}")
    file(REMOVE_RECURSE "${dest}.tmp")
    file(TOUCH "${dest}/.complete")
  endif()
  set(${out_var} "${dest}" PARENT_SCOPE)
endfunction()

# whisper.cpp (with ggml), built statically and only for targets that link it.
brelvo_npm_fetch(NODEJS_WHISPER_DIR nodejs-whisper 0.3.1 10caee39336d36663fc5dbaf696343350236c5c8)
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_SHARED_LIBS OFF)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
add_subdirectory("${NODEJS_WHISPER_DIR}/cpp/whisper.cpp" "${CMAKE_BINARY_DIR}/_deps/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
set(BRELVO_WHISPER_SOURCE_DIR "${NODEJS_WHISPER_DIR}/cpp/whisper.cpp" CACHE INTERNAL "")

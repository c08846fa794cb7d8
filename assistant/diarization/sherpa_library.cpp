/*
 * Finds the sherpa-onnx shared library, opens it and fills a table of its functions, or gives the
 * reason why it can't be used. load_sherpa picks the folder, by default through
 * sherpa_library_dir, and calls open_library unless an earlier success for that folder is stored.
 * open_library checks the file, opens it, resolves the functions and compares the version, in that
 * order; the first step that fails decides the reason. A table handed out stays valid until the
 * process ends, so callers may keep the pointer.
 */
#include "diarization/sherpa_library.h"

#include "common/program_files.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace brelvo::diarization {

namespace {

const std::string& not_installed() {
  static const std::string text = std::string(
                                      "sherpa-onnx is not installed — rebuild the app (it bundles the diarization "
                                      "engine) or run scripts/install-deps.sh (it installs sherpa-onnx-linux-x64 ") +
                                  SHERPA_ONNX_VERSION + ")";
  return text;
}

// Stores one symbol as the pointer type of `out`. On failure `out` keeps its null and `missing`
// keeps the first name that failed, so open_library can go through the whole list and test once at
// its end.
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

SherpaLoad open_library(const fs::path& dir) {
  const fs::path file = dir / SHERPA_ONNX_LIBRARY;
  std::error_code ec;
  // An empty folder would leave a bare file name, which dlopen would look for in its own search
  // path, so it counts as not installed.
  if (dir.empty() || !fs::is_regular_file(file, ec)) return {nullptr, not_installed()};
  ::dlerror();
  // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at a later call;
  // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    return {nullptr, "sherpa-onnx could not be loaded: " + std::string(err ? err : "unknown error")};
  }
  auto api = std::make_unique<SherpaApi>();
  std::string missing;
  // Every function is resolved before any is called.
  resolve(handle, "SherpaOnnxGetVersionStr", api->version, missing);
  resolve(handle, "SherpaOnnxCreateOfflineSpeakerDiarization", api->create_diarization, missing);
  resolve(handle, "SherpaOnnxDestroyOfflineSpeakerDiarization", api->destroy_diarization, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate", api->diarization_sample_rate, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationSetConfig", api->diarization_set_config, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback", api->process_with_callback, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", api->result_num_segments, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", api->result_sorted_segments, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment", api->destroy_segments, missing);
  resolve(handle, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", api->destroy_result, missing);
  resolve(handle, "SherpaOnnxCreateSpeakerEmbeddingExtractor", api->create_extractor, missing);
  resolve(handle, "SherpaOnnxDestroySpeakerEmbeddingExtractor", api->destroy_extractor, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorDim", api->extractor_dim, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api->extractor_create_stream, missing);
  resolve(handle, "SherpaOnnxOnlineStreamAcceptWaveform", api->stream_accept_waveform, missing);
  resolve(handle, "SherpaOnnxOnlineStreamInputFinished", api->stream_input_finished, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", api->extractor_is_ready, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api->extractor_compute, missing);
  resolve(handle, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api->extractor_destroy_embedding, missing);
  resolve(handle, "SherpaOnnxDestroyOnlineStream", api->destroy_stream, missing);
  if (!missing.empty()) return {nullptr, "sherpa-onnx lacks the function " + missing};
  const char* version = api->version();
  // The record layouts in the header hold for one version, so the match must be exact even when
  // every function resolves.
  if (!version || std::strcmp(version, SHERPA_ONNX_VERSION) != 0) {
    return {nullptr, "sherpa-onnx " + std::string(version ? version : "(unknown)") + " is installed but " +
                         SHERPA_ONNX_VERSION + " is needed"};
  }
  // Kept for the process's life: the library is never unloaded.
  return {api.release(), {}};
}

}  // namespace

fs::path sherpa_library_dir() {
  if (const char* env = std::getenv("BRELVO_SHERPA_ONNX_DIR")) return fs::path(env);
  // An installed program carries the library beside itself, a build folder at its root.
  if (auto found = find_program_file(SHERPA_ONNX_LIBRARY)) return found->parent_path();
  // None: the installed place, which the failure to load then names.
  return program_dir().value_or(fs::path());
}

SherpaLoad load_sherpa(const std::optional<fs::path>& dir) {
  static std::mutex mutex;
  // Never destroyed, like the libraries it points into: a thread may still use a load at exit.
  static auto* const loaded = new std::map<fs::path, SherpaLoad>();
  const fs::path folder = dir ? *dir : sherpa_library_dir();
  // Held through the load itself, so two threads asking for the same folder can't both open it.
  std::lock_guard lock(mutex);
  if (auto it = loaded->find(folder); it != loaded->end() && it->second.api) return it->second;
  SherpaLoad result = open_library(folder);
  // Only a success is stored. After a failure the next call tries again, so a library installed
  // meanwhile is found without a restart.
  if (result.api) (*loaded)[folder] = result;
  return result;
}

}  // namespace brelvo::diarization

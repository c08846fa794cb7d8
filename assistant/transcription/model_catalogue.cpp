#include "transcription/model_catalogue.h"

#include "transcription/hub_cache.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <system_error>

namespace brelvo::transcription {

namespace {

const WhisperCatalogueEntry* catalogue_entry(std::string_view model) {
  for (const auto& entry : WHISPER_MODEL_FILES) {
    if (model == entry.name) return &entry;
  }
  return nullptr;
}

double to_megabytes(std::uintmax_t bytes) {
  return std::nearbyint(static_cast<double>(bytes) / 1e5) / 10.0;
}

// Every file below `dir`, each link by its own size, so blobs linked from several snapshots
// count once.
std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      total += fs::read_symlink(it->path()).native().size();
    } else if (fs::is_regular_file(status)) {
      total += it->file_size();
    }
  }
  return total;
}

// One file of a shared repository: the blobs its snapshots link to (each once) and any partial
// download of it.
std::uintmax_t repo_file_bytes(const fs::path& repo_dir, const std::string& file) {
  const fs::path snapshots = repo_dir / "snapshots";
  if (!fs::is_directory(snapshots)) return 0;
  std::uintmax_t total = 0;
  std::set<fs::path> blobs;
  for (const auto& snapshot : fs::directory_iterator(snapshots)) {
    if (!snapshot.is_directory()) continue;
    const fs::path path = snapshot.path() / file;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      const fs::path target = fs::weakly_canonical(path, ec);
      if (!ec && fs::is_regular_file(target, ec) && blobs.insert(target).second) total += fs::file_size(target);
    } else if (fs::is_regular_file(path, ec)) {
      total += fs::file_size(path);
    }
    const fs::path part = path.string() + ".part";
    if (fs::is_regular_file(fs::symlink_status(part, ec))) total += fs::file_size(part);
  }
  return total;
}

}  // namespace

std::optional<WhisperModelFile> resolve_whisper_model(std::string_view model) {
  if (const auto* entry = catalogue_entry(model)) return WhisperModelFile{entry->repo, entry->file};
  if (is_valid_repo_id(model)) return WhisperModelFile{std::string(model), WHISPER_REPO_DEFAULT_FILE};
  return std::nullopt;
}

std::optional<std::string> hf_repo_cache_dirname(std::string_view model) {
  if (const auto* entry = catalogue_entry(model)) return repo_folder_name(entry->repo);
  if (is_valid_repo_id(model)) return repo_folder_name(model);
  return std::nullopt;
}

std::optional<double> hf_cache_megabytes(std::string_view model) {
  try {
    if (const auto* entry = catalogue_entry(model)) {
      const fs::path dir = repo_cache_dir(entry->repo);
      if (!fs::exists(dir)) return 0.0;
      return to_megabytes(repo_file_bytes(dir, entry->file));
    }
    if (!is_valid_repo_id(model)) return std::nullopt;
    const fs::path dir = repo_cache_dir(model);
    if (!fs::exists(dir)) return 0.0;
    return to_megabytes(folder_bytes(dir));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_model_cached(std::string_view model, std::string_view engine) {
  try {
    if (engine == "whisper") {
      const auto spec = resolve_whisper_model(model);
      return spec && cached_file(spec->repo, spec->file).has_value();
    }
    if (engine == "parakeet") return is_valid_repo_id(model) && cached_snapshot(model).has_value();
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace brelvo::transcription

#include "transcription/hub_cache.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace brelvo::transcription {

namespace {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::path(".");
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_valid_id_part(std::string_view part) {
  if (part.empty() || part.size() > 96) return false;
  for (char c : part) {
    if (!is_name_char(c)) return false;
  }
  return is_alnum(part.front()) && is_alnum(part.back());
}

}  // namespace

fs::path hf_home() {
  const char* env = std::getenv("HF_HOME");
  if (env && *env) {
    std::string value = env;
    if (value == "~") return home_dir();
    if (value.rfind("~/", 0) == 0) return home_dir() / value.substr(2);
    return value;
  }
  return home_dir() / ".cache" / "huggingface";
}

fs::path hub_cache_dir() {
  return hf_home() / "hub";
}

bool is_valid_repo_id(std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) return false;
  if (id.find("--") != std::string_view::npos || id.find("..") != std::string_view::npos) return false;
  return is_valid_id_part(id.substr(0, slash)) && is_valid_id_part(id.substr(slash + 1));
}

bool is_valid_repo_file(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
    for (char c : part) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == '\\') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_valid_commit(std::string_view commit) {
  if (commit.size() != 40) return false;
  for (char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_blob_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string repo_folder_name(std::string_view repo) {
  std::string name = "models--";
  for (char c : repo) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

fs::path repo_cache_dir(std::string_view repo) {
  return hub_cache_dir() / repo_folder_name(repo);
}

std::optional<std::string> cached_main_commit(std::string_view repo) {
  if (!is_valid_repo_id(repo)) return std::nullopt;
  try {
    auto text = read_file_following_links(repo_cache_dir(repo) / "refs" / "main");
    if (!text) return std::nullopt;
    std::string commit = *text;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r' || commit.back() == ' ')) {
      commit.pop_back();
    }
    if (!is_valid_commit(commit)) return std::nullopt;
    return commit;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> cached_file(std::string_view repo, std::string_view file) {
  if (!is_valid_repo_file(file)) return std::nullopt;
  const auto commit = cached_main_commit(repo);
  if (!commit) return std::nullopt;
  const fs::path path = repo_cache_dir(repo) / "snapshots" / *commit / fs::path(std::string(file));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<fs::path> cached_snapshot(std::string_view repo) {
  const auto commit = cached_main_commit(repo);
  if (!commit) return std::nullopt;
  const fs::path dir = repo_cache_dir(repo) / "snapshots" / *commit;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  fs::directory_iterator it(dir, ec);
  if (ec || it == fs::directory_iterator()) return std::nullopt;
  return dir;
}

}  // namespace brelvo::transcription

// Where the backend listens and its bearer token, as the backend publishes it in its runtime-info
// file, read strictly: a half-written, duplicated, mistyped or foreign file is no answer. Pure
// functions and a blocking reader; safe from any thread.
#pragma once

#include "common/json_text.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo::shell {

namespace fs = std::filesystem;

struct BackendInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::uint32_t> pid;

  // {"host","port","token"[,"pid"]} in that order; `pid` left out when absent.
  json to_json() const;
  bool operator==(const BackendInfo&) const = default;
};

// Parses one JSON object (white space around it allowed) with `host` (text), `port` (integer
// 0..65535), `token` (text) and optionally `pid` (integer 0..4294967295 or null); other keys are
// ignored. nullopt for invalid UTF-8, a duplicate key at any depth, trailing text, a missing
// required key or a value of the wrong type or range.
std::optional<BackendInfo> parse_backend_info(std::string_view text);

// One attempt: reads the file and parses it. nullopt when it is missing, unreadable, not owned
// by this user, or does not parse.
std::optional<BackendInfo> read_backend_info_once(const fs::path& path);

// Reads at once, then every `retry` until a read succeeds or `limit` (monotonic) has passed;
// nullopt on the time-out. Blocks the calling thread.
std::optional<BackendInfo> read_backend_info(const fs::path& path, std::chrono::milliseconds limit,
                                             std::chrono::milliseconds retry = std::chrono::milliseconds(150));

}  // namespace brelvo::shell

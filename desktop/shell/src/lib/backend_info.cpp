#include "lib/backend_info.h"

#include "common/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <thread>
#include <vector>

namespace brelvo::shell {
namespace {

std::optional<std::uint64_t> unsigned_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> read_owned_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // A file someone else owns could hand us their address and token: never trust it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string out;
  if (!read_to_end(fd.get(), out)) return std::nullopt;
  return out;
}

}  // namespace

json BackendInfo::to_json() const {
  json j = json::object();
  j["host"] = host;
  j["port"] = port;
  j["token"] = token;
  if (pid) j["pid"] = *pid;
  return j;
}

std::optional<BackendInfo> parse_backend_info(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto watch_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start)
      keys.emplace_back();
    else if (event == E::object_end && !keys.empty())
      keys.pop_back();
    else if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  nlohmann::json doc;
  try {
    // The parser refuses invalid UTF-8 and anything but white space after the value.
    doc = nlohmann::json::parse(text.begin(), text.end(), watch_keys);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (duplicate || !doc.is_object()) return std::nullopt;

  BackendInfo info;
  auto host = doc.find("host");
  auto port = doc.find("port");
  auto token = doc.find("token");
  if (host == doc.end() || !host->is_string()) return std::nullopt;
  if (token == doc.end() || !token->is_string()) return std::nullopt;
  if (port == doc.end()) return std::nullopt;
  auto port_value = unsigned_value(*port);
  if (!port_value || *port_value > 65535) return std::nullopt;
  info.host = host->get<std::string>();
  info.token = token->get<std::string>();
  info.port = static_cast<std::uint16_t>(*port_value);
  if (auto pid = doc.find("pid"); pid != doc.end() && !pid->is_null()) {
    auto pid_value = unsigned_value(*pid);
    if (!pid_value || *pid_value > 0xffffffffULL) return std::nullopt;
    info.pid = static_cast<std::uint32_t>(*pid_value);
  }
  return info;
}

std::optional<BackendInfo> read_backend_info_once(const fs::path& path) {
  auto text = read_owned_file(path);
  if (!text) return std::nullopt;
  return parse_backend_info(*text);
}

std::optional<BackendInfo> read_backend_info(const fs::path& path, std::chrono::milliseconds limit,
                                             std::chrono::milliseconds retry) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) return std::nullopt;
    if (auto info = read_backend_info_once(path)) return info;
    std::this_thread::sleep_for(retry);
  }
}

}  // namespace brelvo::shell

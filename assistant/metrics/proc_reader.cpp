/*
 * Turns the text files below a proc root into memory figures, names and a process tree. Each
 * reader builds its path from the pid and reads the file afresh, so two calls can see different
 * moments of one process. The tree is rebuilt from the root's listing on every call, by asking
 * `parent` about each numeric entry. Nothing is kept between calls, and a nullopt from the parsing
 * helpers passes up to the caller.
 */
#include "metrics/proc_reader.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

namespace brelvo::metrics {
namespace {

// A missing file is already nullopt from read_file, and a FileError becomes the same, so callers
// cannot tell an ended process from an unreadable one.
std::optional<std::string> read_small(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

// The number after "{key}:" on its own line, as whole kB; nullopt when absent or malformed.
std::optional<std::uint64_t> kb_field(const std::string& text, std::string_view key, bool* malformed) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // The colon must follow the key directly, so a longer field name that begins with the key does
    // not match. "VmRSS: 1234 kB" loses its unit and gives 1234.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::string value = trim(line.substr(key.size() + 1));
      if (value.ends_with("kB")) value = trim(std::string_view(value).substr(0, value.size() - 2));
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // `malformed` is set here but never cleared, so one flag can serve several calls in a row.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
        *malformed = true;
        return std::nullopt;
      }
      return n;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  long long n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n <= 0) return std::nullopt;
  return static_cast<pid_t>(n);
}

// The parent id in a stat line: the fourth field, counted after the name's closing ")".
std::optional<pid_t> stat_parent(const std::string& stat) {
  // A process name may itself hold spaces and brackets, hence the last ")". In "42 (my (odd) app)
  // S 7 42" the rest is " S 7 42": the state is skipped and 7 returned.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat.data() + close + 1, stat.size() - close - 1);
  std::size_t state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos) return std::nullopt;
  std::size_t ppid_start = rest.find_first_not_of(' ', rest.find(' ', state));
  if (ppid_start == std::string_view::npos) return std::nullopt;
  std::size_t ppid_end = rest.find(' ', ppid_start);
  std::string_view field =
      rest.substr(ppid_start, ppid_end == std::string_view::npos ? rest.npos : ppid_end - ppid_start);
  long long n = -1;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  // Zero passes here, unlike in parse_pid, because the topmost processes have parent 0.
  if (ec != std::errc() || p != field.data() + field.size() || n < 0) return std::nullopt;
  return static_cast<pid_t>(n);
}

struct StatusMemory {
  std::uint64_t rss_kb = 0;
  std::uint64_t swap_kb = 0;  // 0 when the line is missing
  bool swap_well_formed = true;
};

// VmRSS and VmSwap of a status file; nullopt when it cannot be read or has no well-formed VmRSS.
std::optional<StatusMemory> status_memory(const fs::path& file) {
  auto text = read_small(file);
  if (!text) return std::nullopt;
  bool malformed = false;
  auto rss_kb = kb_field(*text, "VmRSS", &malformed);
  if (!rss_kb) return std::nullopt;
  StatusMemory m;
  m.rss_kb = *rss_kb;
  m.swap_kb = kb_field(*text, "VmSwap", &malformed).value_or(0);
  // VmRSS was well formed by now, so the flag speaks of VmSwap alone: footprint then gives
  // nullopt, while rss still answers.
  m.swap_well_formed = !malformed;
  return m;
}

}  // namespace

std::optional<std::uint64_t> ProcReader::footprint(pid_t pid) const {
  auto m = status_memory(root_ / std::to_string(pid) / "status");
  if (!m || !m->swap_well_formed) return std::nullopt;
  return (m->rss_kb + m->swap_kb) * 1024;
}

std::optional<std::uint64_t> ProcReader::rss(pid_t pid) const {
  auto m = status_memory(root_ / std::to_string(pid) / "status");
  if (!m) return std::nullopt;
  return m->rss_kb * 1024;
}

std::optional<std::string> ProcReader::name(pid_t pid) const {
  auto text = read_small(root_ / std::to_string(pid) / "comm");
  if (!text) return std::nullopt;
  std::string out = trim(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<pid_t> ProcReader::parent(pid_t pid) const {
  auto text = read_small(root_ / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  return stat_parent(*text);
}

std::optional<std::vector<pid_t>> ProcReader::descendants(pid_t pid) const {
  std::error_code ec;
  fs::directory_iterator it(root_, ec), end;
  if (ec) return std::nullopt;
  std::multimap<pid_t, pid_t> children;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    auto child = parse_pid(it->path().filename().string());
    if (!child) continue;
    // A process that ends between the listing and this read has no parent to give and drops out.
    if (auto p = parent(*child)) children.emplace(*p, *child);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  // With 11 a child of 10 and 12 a child of 11, asking for 10 pops 10 and finds 11, then pops 11
  // and finds 12. The starting pid is not part of the result.
  while (!todo.empty()) {
    pid_t next = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(next);
    for (auto c = lo; c != hi; ++c) {
      // A made-up or racing listing could name a process as its own ancestor.
      if (c->second == pid || std::find(out.begin(), out.end(), c->second) != out.end()) continue;
      out.push_back(c->second);
      todo.push_back(c->second);
    }
  }
  return out;
}

std::optional<SystemMemory> ProcReader::system_memory() const {
  auto text = read_small(root_ / "meminfo");
  if (!text) return std::nullopt;
  bool malformed = false;
  auto total = kb_field(*text, "MemTotal", &malformed);
  auto available = kb_field(*text, "MemAvailable", &malformed);
  if (malformed || !total || !available) return std::nullopt;
  SystemMemory m;
  m.total_bytes = *total * 1024;
  // Capping available at total keeps the unsigned subtraction below from wrapping. With 3000 kB
  // total and 2000 available, 1000 kB are used, and 333.3 rounds to 333, giving 33.3 percent.
  std::uint64_t avail = std::min(*available, *total) * 1024;
  m.used_bytes = m.total_bytes - avail;
  m.percent = m.total_bytes == 0 ? 0.0 : std::round(static_cast<double>(m.used_bytes) * 1000.0 / m.total_bytes) / 10.0;
  return m;
}

}  // namespace brelvo::metrics

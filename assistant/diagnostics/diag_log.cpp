/*
 * Appends redacted JSON lines to one file per UTC day, keeps the log folder within its age and
 * size limits, and merges the newest lines back in time order. `log` redacts and serializes a line
 * before it takes the mutex; the day change, the size check and the append then run under it.
 * Pruning recounts the daily files, which is what lets a full log accept ordinary lines again.
 * Cutting a line file swaps in a new file while other processes may still be appending to the old
 * one. `tail` takes no lock and works from whatever the files hold at that moment.
 */
#include "diagnostics/diag_log.h"

#include "common/clock.h"
#include "common/ids.h"
#include "common/line_tail.h"
#include "common/pools.h"
#include "common/posix_io.h"
#include "common/secret_values.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace brelvo {
namespace {

// Matched anywhere inside a lowercased key, so "max_tokens" is redacted because of "token", and
// "context" because of "text".
constexpr std::array<const char*, 17> kRedactedParts = {
    "token",   "secret",  "password", "authorization", "api_key", "apikey", "credential", "transcript",  "prompt",
    "content", "excerpt", "text",     "audio",         "b64",     "base64", "phrase",     "message_body"};
// Compared with the whole key, and before the parts: "api_key_env" would otherwise match
// "api_key", and "context_seconds" would match "text".
constexpr std::array<const char*, 3> kExemptKeys = {"api_key_env", "api_key_present", "context_seconds"};

bool redacted_key(const std::string& key) {
  std::string k = unicode_lower(key);
  for (const char* e : kExemptKeys)
    if (k == e) return false;
  for (const char* part : kRedactedParts)
    if (k.find(part) != std::string::npos) return true;
  return false;
}

// The limit counts code points, and the marker comes on top of it, so a cut text ends up longer
// than `limit`.
std::string cut(const std::string& text, size_t limit) {
  if (code_point_count(text) <= limit) return text;
  return utf8_head(text, limit) + "…[truncated]";
}

json redact_value(const std::string& key, const json& value);

// Elements have no key of their own; objects among them go back through `redact_fields`, so
// {"items":[{"token":"x"}]} still loses its token.
json redact_array(const json& arr) {
  json out = json::array();
  for (const auto& v : arr) {
    if (v.is_object())
      out.push_back(redact_fields(v));
    else if (v.is_array())
      out.push_back(redact_array(v));
    else
      out.push_back(v);
  }
  return out;
}

// The key is judged before the type, so a whole object under "content" collapses to one string.
// Secrets are blanked before the cut, since a secret split by the cut might no longer be
// recognized.
json redact_value(const std::string& key, const json& value) {
  if (redacted_key(key)) return "[redacted]";
  if (value.is_object()) return redact_fields(value);
  if (value.is_array()) return redact_array(value);
  // A field may quote an outside service's text, and that text a secret the process holds.
  if (value.is_string())
    return cut(without_secrets(value.get<std::string>()), ascii_lower(key) == "stack" ? 8000 : 2000);
  return value;
}

const std::string kPrefix = "diagnostics-";
const std::string kSuffix = ".jsonl";

bool is_daily_name(const std::string& name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// Asks the descriptor, not the path, so it keeps measuring the old file after a rename has put
// another one under the same name.
std::uint64_t file_size_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_file_error("stat", path);
  return static_cast<std::uint64_t>(st.st_size);
}

// Bytes [from, size) of `fd`, cut after their last "\n" when `whole_lines`.
std::string bytes_since(int fd, std::uint64_t from, bool whole_lines, const fs::path& path) {
  std::uint64_t size = file_size_of(fd, path);
  std::string out;
  if (size <= from) return out;
  out.resize(static_cast<size_t>(size - from));
  ssize_t got = pread_fully(fd, out.data(), out.size(), static_cast<off_t>(from));
  if (got < 0) throw_file_error("read", path);
  out.resize(static_cast<size_t>(got));
  if (whole_lines) {
    size_t nl = out.rfind('\n');
    // With "ab\ncd" this keeps "ab\n"; the caller advances its offset by what was returned, so
    // "cd" is read again once its line is complete.
    out.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return out;
}

// End of the last complete line within the first `size` bytes.
std::uint64_t complete_lines_end(int fd, std::uint64_t size, const fs::path& path) {
  char buf[4096];
  std::uint64_t end = size;
  // Walks backwards in blocks of up to 4096 bytes. For size 10000 the first block starts at 5904;
  // a newline at index 4000 of it gives i = 4001 and the result 9905, the offset just past that
  // newline.
  while (end > 0) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, end));
    ssize_t r = pread_fully(fd, buf, n, static_cast<off_t>(end - n));
    if (r < 0) throw_file_error("read", path);
    if (r != static_cast<ssize_t>(n)) throw FileError("read " + path.string() + ": short read");
    for (size_t i = n; i > 0; --i)
      if (buf[i - 1] == '\n') return end - n + i;
    end -= n;
  }
  return 0;
}

// A missing or unknown level counts as info, so such a line passes an "info" filter but not a
// "warn" one.
int rank_of_line(const json& line) {
  auto it = line.find("level");
  if (it == line.end() || !it->is_string()) return 1;
  int r = level_rank(it->get<std::string>());
  return r < 0 ? 1 : r;
}

}  // namespace

// The old file stays open throughout: its descriptor still reaches lines that writers add after
// the rename has taken its name away. `copied` is the offset in the old file up to which
// everything has been dealt with.
bool cap_line_file(const fs::path& path, std::uint64_t max_bytes, std::size_t keep_lines) {
  UniqueFd old_fd(open_no_follow(path, O_RDONLY));
  if (old_fd.get() < 0) {
    if (errno == ENOENT) return false;
    throw_file_error("open", path);
  }
  struct stat st {};
  if (::fstat(old_fd.get(), &st) != 0) throw_file_error("stat", path);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= max_bytes) return false;

  // A line still being written at the end is carried over as it is, not cut.
  std::uint64_t copied = complete_lines_end(old_fd.get(), static_cast<std::uint64_t>(st.st_size), path);
  std::string content;
  // Reading stops at `copied`, so lines that arrive later are picked up only by the loops below
  // and not written twice.
  for (const auto& line : read_last_lines(path, keep_lines, {.end = copied})) content += utf8_sanitize(line) + "\n";

  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Made in the same folder so that the rename stays within one file system and replaces the
  // target in one step.
  fs::path tmp = dir / ("." + path.filename().string() + "." + random_hex(6) + ".tmp");
  UniqueFd tmp_fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!tmp_fd.valid()) throw_file_error("create", tmp);
  try {
    // The file starts as 0600 and takes over the old file's mode here; fchmod, unlike open, is not
    // narrowed by the umask.
    if (::fchmod(tmp_fd.get(), st.st_mode & 07777) != 0) throw_file_error("chmod", tmp);
    if (!write_fully(tmp_fd.get(), content)) throw_file_error("write", tmp);
    // Lines appended while the cut was prepared go to the new file too.
    for (;;) {
      std::string more = bytes_since(old_fd.get(), copied, true, path);
      if (more.empty()) break;
      if (!write_fully(tmp_fd.get(), more)) throw_file_error("write", tmp);
      copied += more.size();
    }
    // Flushed before the rename, so that a crash does not leave the name pointing at data that
    // never reached the disk.
    if (::fsync(tmp_fd.get()) != 0) throw_file_error("fsync", tmp);
    if (tmp_fd.close() != 0) throw_file_error("close", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_file_error("rename onto", path);
  } catch (...) {
    tmp_fd.reset();
    ::unlink(tmp.c_str());
    throw;
  }

  // A writer that opened the old file just before the rename appends to it after; carry its
  // lines over until the old file has been quiet for a while.
  using namespace std::chrono;
  auto started = steady_clock::now();
  auto last_growth = started;
  for (;;) {
    auto now = steady_clock::now();
    // Settled means 100 ms without growth, or 2 s in all for a writer that never pauses. Growth
    // last seen at 40 ms settles at about 140 ms. Until then only whole lines move; afterwards an
    // unfinished last piece is taken too.
    bool settled = now - last_growth >= milliseconds(100) || now - started >= seconds(2);
    std::string more = bytes_since(old_fd.get(), copied, !settled, path);
    if (!more.empty()) {
      // The path now names the new file, so carried lines may land behind newer ones that are
      // already there.
      append_file(path, more);
      copied += more.size();
      last_growth = steady_clock::now();
    } else if (settled) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

int level_rank(const std::string& level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return -1;
}

bool names_a_secret(std::string_view name) {
  auto squeeze = [](std::string_view text) {
    std::string out;
    for (char c : ascii_lower(text))
      if (c != '-' && c != '_') out += c;
    return out;
  };
  // Both sides are squeezed: "--message-body" becomes "messagebody", which would never match the
  // part "message_body" as it is spelled. The exempt keys play no role here.
  std::string squeezed = squeeze(name);
  for (const char* part : kRedactedParts)
    if (squeezed.find(squeeze(part)) != std::string::npos) return true;
  return false;
}

json redact_fields(const json& fields) {
  json out = json::object();
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = redact_value(it.key(), it.value());
  return out;
}

DiagLog::DiagLog(fs::path dir, const DiagLogOptions& options)
    : dir_(std::move(dir)),
      retention_days_(std::max<std::int64_t>(1, options.retention_days)),
      max_total_bytes_(options.max_total_bytes),
      verbose_(options.verbose),
      current_day_(utc_date(std::chrono::system_clock::now())) {
  // Besides tidying, this sets `total_bytes_` from the files already there, so the cap also holds
  // across restarts.
  prune();
}

void DiagLog::log(const std::string& event, const std::string& level, const json& fields, const std::string& source) {
  try {
    std::string lvl = level_rank(level) < 0 ? "info" : level;
    if (lvl == "debug" && !verbose_ && !session_verbose_) return;
    json line = json::object();
    line["ts"] = utc_now_iso();
    line["level"] = lvl;
    line["source"] = source;
    line["event"] = event;
    if (fields.is_object() && !fields.empty()) line["fields"] = redact_fields(fields);
    std::string text = dumps_compact(line) + "\n";

    std::lock_guard lock(mutex_);
    std::string today = utc_date(std::chrono::system_clock::now());
    // The first line of a new day prunes, through `prune_locked` because the mutex is already held
    // and cannot be taken twice.
    if (today != current_day_) {
      current_day_ = today;
      prune_locked();
    }
    std::error_code ec;
    create_private_directories(dir_, ec);
    const fs::path file = dir_ / (kPrefix + today + kSuffix);
    // With a cap of 1000 and 950 bytes counted, a 100-byte line marks the log full. From then on a
    // smaller line that would still fit is dropped too, unless it is an error.
    if (full_ || total_bytes_ + text.size() > max_total_bytes_) {
      if (!full_) {
        // Set before the append, so a note that cannot be written is not tried again with each
        // following line.
        full_ = true;
        json full = json::object();
        full["ts"] = line["ts"];
        full["level"] = "warn";
        full["source"] = "service";
        full["event"] = "diagnostics_log_full";
        full["fields"] = json{{"max_total_bytes", max_total_bytes_}, {"kept", "error lines only"}};
        std::string note = dumps_compact(full) + "\n";
        append_file(file, note);
        total_bytes_ += note.size();
      }
      if (lvl != "error") return;
    }
    append_file(file, text);
    total_bytes_ += text.size();
  } catch (const LinkRefused& e) {
    note_link_refused(e.path);  // the log's own file: nowhere else to say it
  } catch (...) {
    // A diagnostics line is never worth failing the caller for.
  }
}

void DiagLog::apply_settings(std::int64_t retention_days, bool verbose) {
  // Both settings are atomic because `log` reads `verbose_` before it takes the mutex.
  retention_days_ = std::max<std::int64_t>(1, retention_days);
  verbose_ = verbose;
  prune();
}

void DiagLog::prune() {
  std::lock_guard lock(mutex_);
  prune_locked();
}

// The caller must hold `mutex_`. Capping the two desktop files happens under it as well, including
// the wait for late writers, so other threads' `log` calls wait meanwhile.
void DiagLog::prune_locked() {
  try {
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) return;
    std::vector<fs::path> daily;
    for (const auto& entry : fs::directory_iterator(dir_, ec))
      if (is_daily_name(entry.path().filename().string())) daily.push_back(entry.path());
    // The date in the name is year first, so name order is age order, and the size loop below
    // removes the oldest first.
    std::sort(daily.begin(), daily.end());
    auto now = std::chrono::system_clock::now();
    // With 14 days on 20 May the cutoff is the name for 6 May: that file stays, and the one for 5
    // May goes.
    std::string cutoff = kPrefix + utc_date(now - std::chrono::hours(24) * retention_days_.load()) + kSuffix;
    std::string today_name = kPrefix + utc_date(now) + kSuffix;
    std::vector<fs::path> kept;
    for (const auto& p : daily) {
      if (p.filename().string() < cutoff)
        fs::remove(p, ec);
      else
        kept.push_back(p);
    }
    std::uint64_t total = 0;
    for (const auto& p : kept) total += size_or_zero(p);
    for (const auto& p : kept) {
      if (total <= max_total_bytes_ || p.filename().string() == today_name) break;
      std::uint64_t size = size_or_zero(p);
      // Only a successful removal lowers the total, and the min keeps the unsigned value from
      // wrapping if the file grew after it was counted.
      if (fs::remove(p, ec)) total -= std::min<std::uint64_t>(total, size);
    }
    total_bytes_ = total;
    if (total < max_total_bytes_) full_ = false;
  } catch (...) {
    // Pruning only tidies: what is left now goes at the next prune.
  }
  for (const char* name : {kShellLogFile, kFrontendFallbackFile}) {
    // Each file has its own try, so trouble with one does not keep the other from being capped.
    try {
      cap_line_file(dir_ / name);
    } catch (const LinkRefused& e) {
      note_link_refused(e.path);
    } catch (...) {
      // Left as it was; the next pruning tries again.
    }
  }
}

json DiagLog::tail(const DiagTailOptions& options) const {
  struct Kept {
    std::string ts;
    json line;
  };
  std::vector<Kept> kept;
  json out = json::array();
  if (options.limit == 0) return out;
  try {
    // An unknown level ranks -1 and is raised to 0, which lets everything through.
    int min_rank = options.level ? std::max(0, level_rank(*options.level)) : 0;
    std::optional<std::string> needle;
    if (options.q && !options.q->empty()) needle = unicode_lower(*options.q);

    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec))
      if (is_daily_name(entry.path().filename().string())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const char* name : {kShellLogFile, kFrontendFallbackFile})
      if (fs::is_regular_file(dir_ / name, ec)) files.push_back(dir_ / name);

    for (const auto& file : files) {
      std::vector<std::string> lines;
      try {
        // The limit applies before the filters: with 200, a matching error 300 lines from the end
        // of its file is not found.
        lines = read_last_lines(file, options.limit);
      } catch (const LinkRefused& e) {
        note_link_refused(e.path);
        continue;
      } catch (...) {
        continue;
      }
      for (auto& raw : lines) {
        std::string text = utf8_sanitize(raw);
        json line;
        try {
          line = parse_json(text);
        } catch (...) {
          // This also drops a last line that is caught half written.
          continue;
        }
        if (!line.is_object() || rank_of_line(line) < min_rank) continue;
        if (options.source) {
          auto src = line.find("source");
          if (src == line.end() || !src->is_string() || src->get<std::string>() != *options.source) continue;
        }
        if (needle && unicode_lower(text).find(*needle) == std::string::npos) continue;
        auto ts = line.find("ts");
        // A line without a text `ts` gets an empty key, sorts first, and so is the first to fall
        // to the limit.
        std::string key = ts != line.end() && ts->is_string() ? ts->get<std::string>() : std::string();
        kept.push_back({std::move(key), std::move(line)});
      }
    }
  } catch (...) {
    // A folder that turns unreadable midway answers with the lines read so far.
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.ts < b.ts; });
  // The comparison avoids unsigned underflow: 250 kept lines with limit 200 start at 50, and 5
  // kept lines start at 0.
  size_t start = kept.size() > options.limit ? kept.size() - options.limit : 0;
  for (size_t i = start; i < kept.size(); ++i) out.push_back(std::move(kept[i].line));
  return out;
}

void log_pool_failures(SingleWorkerPool& pool, DiagLog& diag) {
  // The handler holds `diag` by reference, so the log must outlive any call the pool may make to
  // it; the pool's name is copied.
  pool.on_error = [&diag, name = pool.name()](const std::string& what) {
    diag.error("pool_task_failed", json{{"pool", name}, {"error", what}});
  };
}

}  // namespace brelvo

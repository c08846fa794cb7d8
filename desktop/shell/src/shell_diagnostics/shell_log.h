// The desktop program's own diagnostics log, `desktop-shell.jsonl` in the logs folder, and the
// interface's fallback log `frontend-fallback.jsonl`. Stateless: each line opens the file,
// appends in one write and closes it. Safe from any thread; writing a line never fails its
// caller (every error drops the line silently).
#pragma once

#include "common/json_text.h"

#include <filesystem>
#include <functional>
#include <string>

namespace brelvo::shell {

namespace fs = std::filesystem;

// One log line without its line feed: a compact JSON object with the keys `event`, `fields`
// (left out when `fields` is null), `level`, `source`, `ts`, sorted at every depth, non-ASCII as
// UTF-8 and invalid UTF-8 replaced by U+FFFD.
std::string log_line_text(const std::string& ts, const std::string& source, const std::string& level,
                          const std::string& event, const json& fields);

// Appends one line stamped with the current UTC time to `desktop-shell.jsonl` in `logs_dir()`.
void log_with_source(const std::string& source, const std::string& level, const std::string& event,
                     const json& fields = nullptr);

// `log_with_source` with the source "shell".
void log(const std::string& level, const std::string& event, const json& fields = nullptr);

// Called with each line's event on the logging thread just before the line is written; none by
// default. The headless harness uses it to hold a line back for a test. Set it before any
// thread logs.
void set_line_observer(std::function<void(const std::string& event)> observer);

// Creates the parent folder (0777 before umask), then appends `line` and a line feed to `path`
// (created 0666 before umask) in one write. Failures are swallowed.
void append_line(const fs::path& path, const std::string& line);

// Appends the first 10,000 characters of `line` to `frontend-fallback.jsonl` in `logs_dir()`,
// then cuts the file to its newest lines once it is larger than the backend's cap for it.
void append_frontend_line(const std::string& line);

}  // namespace brelvo::shell

/*
 * Carries out a group of file changes so that an interruption can be made good later.
 * run_operation first writes the whole list of steps to a journal in the folder, then performs
 * them and deletes the journal. settle_pending_operations looks for journals left behind and
 * performs what remains, which works because finished steps are recognised by their missing
 * source. The journal must therefore be on disk before the first step and go only after the last.
 */
#include "sessions/session_steps.h"

#include "common/clock.h"
#include "common/posix_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace brelvo {
namespace {

// journal_path builds names from this prefix and suffix, and the settling scan recognises journals
// by them, so the two must change together.
constexpr std::string_view kJournalPrefix = "session-";
constexpr std::string_view kJournalSuffix = ".json.journal";

// Looks at the name itself, so a link whose target is missing still counts as present and its step
// is still carried out.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// These words are stored in journals and read back by kind_of, perhaps by a later run, so both
// functions must agree on them.
const char* kind_name(FileStep::Kind kind) {
  switch (kind) {
    case FileStep::Kind::move:
      return "move";
    case FileStep::Kind::replace:
      return "replace";
    case FileStep::Kind::remove:
      return "remove";
  }
  return "move";
}

std::optional<FileStep::Kind> kind_of(const std::string& name) {
  if (name == "move") return FileStep::Kind::move;
  if (name == "replace") return FileStep::Kind::replace;
  if (name == "remove") return FileStep::Kind::remove;
  return std::nullopt;
}

// A plain file name: no folder part, nothing that climbs out.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

json to_json(const PendingOperation& operation) {
  json steps = json::array();
  // Each step becomes a list of three, such as ["move", "a.txt", "b.txt"], and from_json reads
  // them by position.
  for (const auto& s : operation.steps) steps.push_back(json::array({kind_name(s.kind), s.from, s.to}));
  return json{{"op", operation.op},
              {"request", operation.request},
              {"sessions", operation.sessions},
              {"result", operation.result},
              {"steps", std::move(steps)}};
}

std::optional<PendingOperation> from_json(const json& j) {
  try {
    PendingOperation operation;
    operation.op = j.at("op").get<std::string>();
    operation.request = j.at("request");
    operation.sessions = j.at("sessions").get<std::vector<std::string>>();
    operation.result = j.at("result");
    for (const json& s : j.at("steps")) {
      auto kind = kind_of(s.at(0).get<std::string>());
      // The fallback kind only fills the field; the test below rejects the journal when the kind
      // was not recognised.
      FileStep step{kind.value_or(FileStep::Kind::move), s.at(1).get<std::string>(), s.at(2).get<std::string>()};
      // One bad step rejects the whole journal before anything is touched, so a half-understood
      // operation never runs. A remove has no use for a target, so its name is not checked.
      if (!kind || !plain_name(step.from) || (step.kind != FileStep::Kind::remove && !plain_name(step.to)))
        return std::nullopt;
      operation.steps.push_back(std::move(step));
    }
    if (operation.sessions.empty()) return std::nullopt;
    return operation;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path journal_path(const fs::path& folder, const std::string& id) {
  return folder / (std::string(kJournalPrefix) + id + std::string(kJournalSuffix));
}

// Carries out the steps; a step whose source is gone was done before.
void carry_out(const fs::path& folder, const PendingOperation& operation, const fs::path& journal,
               const FileStepHook& hook) {
  for (const auto& step : operation.steps) {
    fs::path from = folder / step.from;
    if (!exists_no_follow(from)) continue;
    switch (step.kind) {
      case FileStep::Kind::move:
        before_change(hook, "rename", from);
        // Refuses an existing target, whereas the replace step below overwrites it.
        move_no_replace(from, folder / step.to, "cannot move " + step.from + ": " + step.to + " already exists");
        break;
      case FileStep::Kind::replace:
        before_change(hook, "rename", from);
        if (::rename(from.c_str(), (folder / step.to).c_str()) != 0) throw_file_error("rename", from);
        break;
      case FileStep::Kind::remove:
        before_change(hook, "remove", from);
        // A file that vanished after the check above is already in the wanted state.
        if (::unlink(from.c_str()) != 0 && errno != ENOENT) throw_file_error("remove", from);
        break;
    }
  }
  // The changes must reach the disk before the journal goes. In the other order a power cut could
  // lose a rename together with the record needed to repeat it.
  fsync_folder(folder);
  before_change(hook, "remove", journal);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) throw_file_error("remove", journal);
  fsync_folder(folder);
}

}  // namespace

// Called ahead of each change, so a hook that throws stops the work before that change is made.
void before_change(const FileStepHook& hook, std::string_view what, const fs::path& path) {
  if (hook) hook(what, path);
}

bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void move_no_replace(const fs::path& from, const fs::path& to, const std::string& clash_text) {
  // The kernel checks the target and renames in a single step, so a file created in between cannot
  // be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw SessionFileClash(clash_text);
  // These two errors mean the flag or the call is not supported and lead to the fallback; other
  // errors are real failures.
  if (errno != EINVAL && errno != ENOSYS) throw_file_error("rename", from);
  // A file system without the flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) throw SessionFileClash(clash_text);
    throw_file_error("rename", from);
  }
  if (::unlink(from.c_str()) != 0) throw_file_error("rename", from);
}

void write_staged(const fs::path& path, const std::string& data, const FileStepHook& hook) {
  before_change(hook, "write", path);
  write_file_atomic(path, data);
}

void run_operation(const fs::path& folder, const PendingOperation& operation, const FileStepHook& hook) {
  // The journal is named after the first session, so the operation must name at least one; front()
  // on an empty list is undefined.
  fs::path journal = journal_path(folder, operation.sessions.front());
  before_change(hook, "write", journal);
  write_file_atomic(journal, dumps_pretty(to_json(operation)));
  carry_out(folder, operation, journal, hook);
}

std::vector<PendingOperation> settle_pending_operations(const fs::path& folder,
                                                        const std::optional<std::set<std::string>>& sessions,
                                                        const FileStepHook& hook) {
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return {};
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      // Copied into a string because the entry's name is valid only until the next readdir.
      if (name.starts_with(kJournalPrefix) && name.ends_with(kJournalSuffix)) names.emplace_back(name);
    }
  }
  // Folder order is arbitrary; sorting makes the order of settling the same on each run.
  std::sort(names.begin(), names.end());
  std::vector<PendingOperation> settled;
  for (const auto& name : names) {
    fs::path journal = folder / name;
    std::optional<std::string> text;
    try {
      text = read_file(journal);
    } catch (const FileError&) {
      continue;
    }
    if (!text) continue;
    std::optional<PendingOperation> operation;
    try {
      operation = from_json(parse_json(*text));
    } catch (const std::exception&) {
    }
    if (!operation) continue;  // not one of ours: left alone
    // With a filter, one shared session is enough to settle the operation; without one, every
    // readable journal is settled.
    if (sessions && std::none_of(operation->sessions.begin(), operation->sessions.end(),
                                 [&](const std::string& id) { return sessions->count(id) > 0; }))
      continue;
    // An exception from here leaves the function, and the journals after this one wait for the
    // next call.
    carry_out(folder, *operation, journal, hook);
    settled.push_back(std::move(*operation));
  }
  return settled;
}

std::string local_time_of(const SessionOpOptions& options) {
  // A caller can fix the time through the options; otherwise the clock is read at each call.
  return local_iso(options.now.value_or(std::chrono::system_clock::now()));
}

}  // namespace brelvo

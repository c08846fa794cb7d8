#include "executors/execution_journal.h"

namespace brelvo {

json ExecutionJournal::read_locked() const {
  try {
    auto text = read_file(path_);
    if (!text) return json::object();
    json doc = parse_json(*text);
    return doc.is_object() ? doc : json::object();
  } catch (const std::exception&) {
    // A torn or foreign file: no start can be read from it, and the next write replaces it.
    return json::object();
  }
}

void ExecutionJournal::begin(const Entry& entry) {
  std::lock_guard lock(mutex_);
  json doc = read_locked();
  doc[entry.task_id] = json{{"tool", entry.tool}, {"started_at", entry.started_at}};
  write_file_atomic(path_, dumps_pretty(doc), {.owner_only = true});
}

void ExecutionJournal::end(const std::string& task_id) noexcept {
  try {
    std::lock_guard lock(mutex_);
    json doc = read_locked();
    if (!doc.contains(task_id)) return;
    doc.erase(task_id);
    write_file_atomic(path_, dumps_pretty(doc), {.owner_only = true});
  } catch (...) {
    // The task's recorded status tells at the next start that its outcome came.
  }
}

std::vector<ExecutionJournal::Entry> ExecutionJournal::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  const json doc = read_locked();
  for (const auto& [id, value] : doc.items()) {
    Entry e{id, "", ""};
    if (value.is_object()) {
      e.tool = value.value("tool", json()).is_string() ? value["tool"].get<std::string>() : "";
      e.started_at = value.value("started_at", json()).is_string() ? value["started_at"].get<std::string>() : "";
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace brelvo

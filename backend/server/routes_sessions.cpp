#include "common/ids.h"
#include "common/posix_io.h"
#include "common/text.h"
#include "server/app.h"
#include "server/auto_record.h"
#include "sessions/manifest.h"
#include "sessions/session_edit.h"
#include "sessions/session_files.h"
#include "sessions/session_questions.h"
#include "sessions/session_trash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace brelvo {
namespace {

constexpr const char* kBusy = "another operation is changing this session — try again when it has finished";

// Refuses a change to the session being recorded; the recorder's status is read once.
void refuse_live(const AppState& st, const std::vector<std::string>& ids, const std::string& detail) {
  auto live = st.live_session_id();
  if (live && std::find(ids.begin(), ids.end(), *live) != ids.end()) throw HttpError(409, detail);
}

SessionClaims::Claim claim(AppState& st, const std::vector<std::string>& ids) {
  auto held = st.session_claims.try_claim(ids);
  if (!held) throw SessionBusy(st.session_claims.refusal(ids, kBusy));
  return std::move(*held);
}

// A manifest change while combine, split or an audio merge rewrites the session's files would be
// overwritten by their new manifest: refused instead.
void refuse_claimed(const AppState& st, const std::string& id) {
  if (st.session_claims.is_claimed(id)) throw SessionBusy(st.session_claims.refusal({id}, kBusy));
}

// {"ok": true} followed by the result's keys.
json with_ok(const json& result) {
  json out = {{"ok", true}};
  out.update(result);
  return out;
}

// A field that must be present.
void require_field(FieldsReader& body, const std::string& name) {
  if (!body.has(name)) body.add_problem(name, "Field required", "missing");
}

// (start, subject) of the calendar events near enough to some session to give it a title: the
// store is asked only for the windows around the sessions' starts, so titles never depend on how
// many older items the store holds.
std::vector<CalendarEvent> calendar_events_near(Store& store, const std::vector<std::string>& session_ids) {
  std::vector<std::pair<double, double>> windows;
  for (const auto& id : session_ids) {
    if (auto start = session_start_epoch(id))
      windows.emplace_back(*start - CALENDAR_WINDOW_S, *start + CALENDAR_WINDOW_S);
  }
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& w : windows) {
    if (!merged.empty() && w.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, w.second);
    else
      merged.push_back(w);
  }
  std::vector<CalendarEvent> events;
  for (const auto& [from, to] : merged) {
    ItemQuery query;
    query.capability = "calendar";
    query.from = from;
    query.until = to;
    for (auto& item : store.list_items(query)) {
      if (item.subject) events.emplace_back(item.ts, std::move(*item.subject));
    }
  }
  return events;
}

std::optional<std::string> manifest_text(const std::optional<json>& meta, const char* key) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> summary_meeting(const std::optional<json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto summary = meta->find("summary");
  if (summary == meta->end() || !summary->is_object()) return std::nullopt;
  auto meeting = summary->find("meeting");
  if (meeting == summary->end() || !meeting->is_string()) return std::nullopt;
  return meeting->get<std::string>();
}

json optional_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Names with trimmed values; blank ones dropped.
json clean_names(const json& names) {
  json out = json::object();
  for (const auto& [label, value] : names.items()) {
    if (!value.is_string()) continue;
    std::string name = trim(value.get<std::string>());
    if (!name.empty()) out[label] = name;
  }
  return out;
}

json person_json(const VoiceProfile& p) {
  return json{{"id", p.profile_id},
              {"name", p.name},
              {"samples", p.sample_count},
              {"updated_at", static_cast<std::int64_t>(std::floor(p.updated_at))}};
}

// {"id", "track", "filename", "mime", "bytes", "b64"}, the file read in chunks and encoded
// straight into the one body buffer, so an hour of audio is never held twice.
Response audio_answer(const std::string& id, const std::string& track, const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) throw HttpError(404, "recording not found");
  const auto size = static_cast<std::size_t>(st.st_size);
  Response res;
  std::string& body = res.body;
  body.reserve((size + 2) / 3 * 4 + 256);
  body += "{\"id\": ";
  append_json_string(body, id, true);
  body += ", \"track\": ";
  append_json_string(body, track, true);
  body += ", \"filename\": ";
  append_json_string(body, path.filename().string(), true);
  body += ", \"mime\": \"audio/flac\", \"bytes\": " + std::to_string(size) + ", \"b64\": \"";
  std::vector<char> chunk(3 << 16);  // a multiple of 3: only the last chunk is padded
  for (std::size_t offset = 0; offset < size;) {
    ssize_t n = pread_fully(fd.get(), chunk.data(), std::min(chunk.size(), size - offset), static_cast<off_t>(offset));
    if (n < 0) throw_file_error("read", path);
    if (n == 0) throw FileError("read the recording", "the recording " + path.filename().string() + " shrank");
    base64_append(body, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::size_t>(n);
  }
  body += "\"}";
  return res;
}

}  // namespace

PurgeResult sweep_expired_trash(AppState& st) {
  std::int64_t days = st.config->read([](const AppConfig& c) { return c.trash_retention_days; });
  PurgeResult purged = purge_expired_trash(st.data_dir(), days);
  if (!purged.purged.empty()) {
    st.diag->info("trash_auto_purged", json{{"count", purged.purged.size()},
                                            {"files", purged.files},
                                            {"bytes_freed", purged.bytes_freed},
                                            {"retention_days", days}});
  }
  return purged;
}

void register_sessions_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/sessions", [&st](const Request&) {
    fs::path dir = st.data_dir();
    std::vector<SessionEntry> sessions = list_sessions(dir, st.manifest_cache);
    std::vector<CalendarEvent> events;
    try {
      std::vector<std::string> unnamed;
      for (const auto& s : sessions)
        if (!manifest_text(s.meta, "label") && !summary_meeting(s.meta)) unnamed.push_back(s.id);
      if (st.connector_store && !unnamed.empty()) events = calendar_events_near(*st.connector_store, unnamed);
    } catch (const std::exception&) {
      events.clear();  // without the store, sessions just have no meeting titles
    }
    json list = json::array();
    for (auto& s : sessions) {
      auto label = manifest_text(s.meta, "label");
      std::optional<std::string> meeting;
      if (!label) {
        meeting = summary_meeting(s.meta);
        if (!meeting) meeting = _match_meeting_title(s.id, events);
      }
      json entry = std::move(s).to_json();
      entry["label"] = optional_text(label);
      entry["meeting"] = optional_text(meeting);
      list.push_back(std::move(entry));
    }
    return Response::json_body(json{{"sessions", std::move(list)}, {"storage", storage_usage(dir).to_json()}});
  });

  app.router.post("/sessions/{session_id}/label", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    check_session_id(id);
    auto body = FieldsReader::body(req, true);
    std::string label = trim(body.string_or("label", ""));
    body.finish();
    refuse_claimed(st, id);
    update_manifest(st.data_dir(), id, [&](json& m) {
      if (label.empty())
        m.erase("label");
      else
        m["label"] = label;
    });
    return Response::json_body(json{{"ok", true}, {"label", label.empty() ? json(nullptr) : json(label)}});
  });

  app.router.post("/sessions/{session_id}/speakers", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    check_session_id(id);
    auto body = FieldsReader::body(req, true);
    json names = clean_names(body.optional_object("names").value_or(json::object()));
    body.finish();
    refuse_claimed(st, id);
    fs::path dir = st.data_dir();
    json before = read_manifest(dir, id).value_or(json::object());
    json enrolled = before.value("speaker_enrolled", json::object());
    if (!enrolled.is_object()) enrolled = json::object();
    int count = 0;
    try {
      auto prints = st.connector_store->get_session_speakers(id);
      for (const auto& [label, name] : names.items()) {
        auto print = prints.find(label);
        if (print == prints.end()) continue;
        if (enrolled.value(label, json(nullptr)) == name) continue;
        st.connector_store->enroll_voice(name.get<std::string>(), print->second);
        enrolled[label] = name;
        ++count;
      }
    } catch (const std::exception& e) {
      st.diag->warn("voice_enroll_failed", json{{"error", e.what()}});
    }
    json kept_enrolled = json::object();
    for (const auto& [label, name] : enrolled.items())
      if (names.value(label, json(nullptr)) == name) kept_enrolled[label] = name;
    update_manifest(dir, id, [&](json& m) {
      if (names.empty())
        m.erase("speaker_names");
      else
        m["speaker_names"] = names;
      if (kept_enrolled.empty())
        m.erase("speaker_enrolled");
      else
        m["speaker_enrolled"] = kept_enrolled;
      if (auto it = m.find("speaker_suggestions"); it != m.end()) {
        json kept = json::object();
        if (it->is_object())
          for (const auto& [label, s] : it->items())
            if (!names.contains(label)) kept[label] = s;
        if (kept.empty())
          m.erase("speaker_suggestions");
        else
          m["speaker_suggestions"] = kept;
      }
    });
    return Response::json_body(json{{"ok", true}, {"speaker_names", names}, {"enrolled", count}});
  });

  app.router.get("/sessions/trash", [&st](const Request&) {
    sweep_expired_trash(st);
    json trash = json::array();
    for (const auto& t : list_trash(st.data_dir())) trash.push_back(t.to_json());
    std::int64_t days = st.config->read([](const AppConfig& c) { return c.trash_retention_days; });
    return Response::json_body(json{{"trash", std::move(trash)}, {"retention_days", days}});
  });

  // Before DELETE /sessions/{session_id}, so "trash" is never read as an id.
  app.router.del("/sessions/trash", [&st](const Request&) {
    PurgeResult purged = empty_trash(st.data_dir());
    if (!purged.purged.empty()) {
      st.diag->info(
          "trash_emptied",
          json{{"count", purged.purged.size()}, {"files", purged.files}, {"bytes_freed", purged.bytes_freed}});
      st.audit->log("trash_emptied", json{{"sessions", purged.purged}});
    }
    return Response::json_body(with_ok(purged.to_json()));
  });

  app.router.del("/sessions/trash/{session_id}", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    check_session_id(id);
    auto held = claim(st, {id});
    DeleteResult gone = purge_trashed_session(st.data_dir(), id);
    if (gone.deleted.empty()) throw HttpError(404, "no trashed session " + id);
    st.diag->info("session_purged",
                  json{{"session_id", id}, {"files", gone.deleted.size()}, {"bytes_freed", gone.bytes_freed}});
    st.audit->log("session_purged", json{{"session_id", id}, {"files", gone.deleted}});
    return Response::json_body(json{{"ok", true}, {"deleted", gone.deleted}, {"bytes_freed", gone.bytes_freed}});
  });

  app.router.post("/sessions/{session_id}/restore", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    check_session_id(id);
    auto held = claim(st, {id});
    auto restored = restore_session(st.data_dir(), id);
    st.diag->info("session_restored", json{{"session_id", id}, {"files", restored.size()}});
    st.audit->log("session_restored", json{{"session_id", id}});
    return Response::json_body(json{{"ok", true}, {"restored", restored}});
  });

  app.router.del("/sessions/{session_id}", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    refuse_live(st, {id}, "session is currently recording — stop it first");
    check_session_id(id);
    TrashResult trashed;
    {
      auto held = claim(st, {id});
      trashed = trash_session(st.data_dir(), id);
    }
    try {
      sweep_expired_trash(st);
    } catch (const TrashError& e) {
      // The session is in the trash all the same; only the older ones stay a little longer.
      st.diag->warn("trash_auto_purge_failed", json{{"error", e.what()}});
    }
    st.diag->info("session_trashed",
                  json{{"session_id", id}, {"files", trashed.trashed.size()}, {"deleted_at", trashed.deleted_at}});
    st.audit->log("session_trashed", json{{"session_id", id}, {"files", trashed.trashed}});
    return Response::json_body(with_ok(trashed.to_json()));
  });

  app.router.post("/sessions/combine", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    require_field(body, "session_ids");
    std::vector<std::string> ids = body.optional_string_list("session_ids").value_or(std::vector<std::string>{});
    bool merge_audio = body.bool_or("merge_audio", false);
    body.finish();
    refuse_live(st, ids, "one of these sessions is currently recording — stop it first");
    auto held = claim(st, ids);
    CombineResult result = combine_sessions(st.data_dir(), ids, merge_audio);
    st.diag->info("sessions_combined", json{{"target", result.id},
                                            {"combined", result.combined_from.size()},
                                            {"audio_moved", result.audio_moved.size()},
                                            {"audio_merged", result.audio_merged}});
    st.audit->log("sessions_combined", json{{"target", result.id}, {"combined_from", result.combined_from}});
    return Response::json_body(with_ok(result.to_json()));
  });

  app.router.post("/sessions/{session_id}/split", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    auto body = FieldsReader::body(req);
    require_field(body, "at_seconds");
    std::int64_t at = body.int_or("at_seconds", 0);
    body.finish();
    refuse_live(st, {id}, "this session is currently recording — stop it first");
    auto held = claim(st, {id});
    SplitResult result = split_session(st.data_dir(), id, at);
    st.diag->info("session_split",
                  json{{"session_id", id}, {"new_id", result.new_id}, {"audio_split", result.audio_split}});
    st.audit->log("session_split", json{{"session_id", id}, {"new_id", result.new_id}});
    return Response::json_body(with_ok(result.to_json()));
  });

  app.router.post("/sessions/{session_id}/merge-audio", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    refuse_live(st, {id}, "this session is currently recording — stop it first");
    auto held = claim(st, {id});
    MergeAudioResult result = merge_session_audio(st.data_dir(), id);
    st.diag->info(
        "session_audio_merged",
        json{{"target", result.id}, {"merged", result.audio_merged}, {"tracks", result.merged_tracks.size()}});
    if (result.audio_merged)
      st.audit->log("session_audio_merged", json{{"target", result.id}, {"tracks", result.merged_tracks}});
    return Response::json_body(with_ok(result.to_json()));
  });

  app.router.get("/sessions/{session_id}/transcript", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    auto path = transcript_path(st.data_dir(), id);
    std::optional<std::string> text = path ? read_file(*path) : std::nullopt;
    if (!text) throw HttpError(404, "transcript not found");
    return Response::json_body(json{{"id", id}, {"text", utf8_sanitize(*text)}});
  });

  app.router.get("/sessions/{session_id}/audio/{track}", [&st](const Request& req) {
    const std::string& id = req.param("session_id");
    const std::string& track = req.param("track");
    auto path = audio_path(st.data_dir(), id, track);
    if (!path) throw HttpError(404, "recording not found");
    return audio_answer(id, track, *path);
  });

  app.router.get("/people", [&st](const Request&) {
    json people = json::array();
    for (const auto& p : st.connector_store->list_voice_profiles()) people.push_back(person_json(p));
    return Response::json_body(json{{"people", std::move(people)}});
  });

  app.router.post("/people/merge", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::string keep = body.required_string("keep_id");
    std::string drop = body.required_string("drop_id");
    body.finish();
    try {
      VoiceProfile kept = st.connector_store->merge_voice_profiles(keep, drop);
      return Response::json_body(
          json{{"ok", true}, {"id", kept.profile_id}, {"name", kept.name}, {"samples", kept.sample_count}});
    } catch (const VoiceProfileError& e) {
      throw HttpError(400, e.what());
    }
  });

  app.router.post("/people/{profile_id}/rename", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::string name = body.required_string("name");
    body.finish();
    try {
      st.connector_store->rename_voice_profile(req.param("profile_id"), name);
    } catch (const VoiceProfileError& e) {
      throw HttpError(409, e.what());
    }
    return Response::json_body(json{{"ok", true}});
  });

  app.router.del("/people/{profile_id}", [&st](const Request& req) {
    if (!st.connector_store->delete_voice_profile(req.param("profile_id"))) throw HttpError(404, "no such person");
    return Response::json_body(json{{"ok", true}});
  });
}

}  // namespace brelvo

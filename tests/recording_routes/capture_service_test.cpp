// The recording service built directly over real stores in a temporary folder, without HTTP or
// the application: the session finalize, and the quick notes over a live recording from the
// private sound server decoded by the scripted Whisper model, with a fake language model on
// loopback.
#include "services/capture_service.h"
#include "audio_test_util.h"
#include "fakes/fake_llm_server.h"
#include "fakes/scripted_whisper_model.h"
#include "llm/model_failure.h"
#include "llm/model_gate.h"
#include "recording_test_app.h"
#include "support/require.h"
#include "support/sink_playback.h"
#include "support/test_audio_server.h"
#include "support/test_support.h"
#include "transcription/whisper_transcriber.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::FakeReply;
using testing::TempDir;
namespace openai_replies = testing::openai_replies;

// The clock of both the service and the recorder stands still at this instant; `SID` is the same
// moment written in UTC.
constexpr double NOW = 1'800'000'000.0;
const std::string SID = "20270115-080000";

// What the service reaches, each part real and in its own temporary folder; no thread runs
// until a recording starts.
struct ServiceRig {
  // `parts` is called while the rig is still being built. That works because `service` is the last
  // member, so everything `parts` refers to has been constructed by then.
  explicit ServiceRig(recording::RecorderSetup recorder_setup = {}) : service(parts(std::move(recorder_setup))) {}
  // Shuts the recorder down in the destructor body, which runs before any member is destroyed, so
  // the stores, logs and folder are still there while recording ends.
  ~ServiceRig() { recorder().shutdown(); }

  recording::RecordingService& recorder() { return service.recorder(); }
  PostRecordingHooks& hooks() { return service.post_recording(); }

  fs::path data() const { return dir / "data"; }
  // Called from the initializer of `config`, so it may use just the members declared above that
  // one: the folder and the fake model server.
  AppConfig initial_config() const {
    AppConfig c;
    c.source_path = dir / "config.json";
    c.queue_path = (dir / "data" / "queue.json").string();
    c.output_dir = (dir / "data").string();
    c.llm.provider = "openai_compatible";
    c.llm.model = "m";
    c.llm.base_url = llm.base_url();
    return c;
  }
  // Takes away or restores the server address alone. Provider and model name stay set, so the
  // unusable case is a local model with no address and not an empty configuration.
  void set_usable(bool usable) {
    config.update_in_memory(
        [&](AppConfig& c) { c.llm.base_url = usable ? std::optional<std::string>(llm.base_url()) : std::nullopt; });
  }
  std::vector<json> events(const std::string& name) const { return testing::logged_events(dir / "logs", name); }
  // Counts the audit lines with this event name; each comparison adds 0 or 1.
  std::size_t audited(const std::string& name) const {
    std::size_t n = 0;
    for (const json& l : testing::json_lines(data() / "audit.log")) n += l["event"] == name;
    return n;
  }

  // The order of the members matters from here on: they are built top to bottom and destroyed in
  // reverse. The folder comes first so that it outlives all that writes into it, and the service
  // comes last.
  TempDir dir;
  FakeLlmServer llm{FakeLlmServer::Flavor::OpenAI};
  SharedConfig config{initial_config()};
  DiagLog diag{dir / "logs"};
  AuditLog audit{data() / "audit.log"};
  UsageStats usage{dir / "usage-stats.json", [] { return true; }};
  std::shared_ptr<TokenStore> secrets = std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "test");
  LlmHealthMonitor health;
  std::shared_ptr<ModelGate> gate = std::make_shared<ModelGate>();
  SingleWorkerPool probe_pool{"llm-probe"};
  Facilities facilities{.config = config,
                        .config_dir = dir.path(),
                        .log_dir = dir / "logs",
                        .crash_dir = dir / "crash",
                        .diag = diag,
                        .audit = audit,
                        .usage = usage,
                        .secrets = secrets,
                        .clock = [] { return NOW; },
                        .llm_health = health,
                        .model_gate = gate,
                        .llm_probe_pool = probe_pool};
  QueueStore store{data() / "queue.json"};
  NotesStore notes{data() / "notes.json", &diag};
  mcp::ToolsCache tools;
  std::vector<std::string> jobs;  // thread names of the jobs started
  CaptureService service;

 private:
  // Output folder and clock are overwritten whatever the caller's setup says, so a test can choose
  // things such as the transcriber but cannot lead the recorder out of the temporary folder.
  CaptureParts parts(recording::RecorderSetup recorder_setup) {
    fs::create_directories(data());
    recorder_setup.output_dir = data();
    recorder_setup.clock = [] { return NOW; };
    return CaptureParts{.facilities = facilities,
                        .store = store,
                        .notes = notes,
                        .tools = tools,
                        .start_job =
                            [this](std::function<json()>, const std::string& thread_name) {
                              // The job function is never run. Its thread name is noted and a
                              // fixed id returned, so no background work can disturb the counts in
                              // the tests.
                              jobs.push_back(thread_name);
                              return std::string("job");
                            },
                        .summary_refused = [](const std::exception&) { return false; },
                        .enrich_pool = std::make_unique<SingleWorkerPool>("enrich"),
                        .segment_pool = std::make_unique<SingleWorkerPool>("segment"),
                        .recorder = std::make_unique<recording::RecordingService>(std::move(recorder_setup)),
                        .repair_pool = std::make_unique<SingleWorkerPool>("repair")};
  }
};

const std::string NO_LLM_EXTRACTION =
    "skipped \xE2\x80\x94 no LLM configured (transcript saved; set an API key or a local model in Settings to "
    "auto-extract action items)";

// Each way through the finalize: what it answers, what lands on the board, whether the model was
// asked, what the model's health became and whether the post-recording steps ran.
TEST(CaptureServiceFinalize, EachPathAnswersItsTextAndKeepsTheBoardRight) {
  struct Case {
    const char* name;
    bool usable;
    std::string text;
    std::optional<FakeReply> reply;  // none with a usable model: the model server is down
    json answer;                     // exact, or for a failure the extraction's start
    // `board` is the number of tasks stored at the end and `requests` the number of completion
    // requests the fake server received. A skipped extraction must leave both at 0.
    std::size_t board, requests;
    // `reachable` stays true when the model is not asked at all, and also when it refuses with
    // status 400, since a server that answers can be reached. Just the stopped server turns it
    // false.
    bool reachable, post_recording;
    bool still_owed = false;  // the session's mark stays for a later try
  };
  const Case cases[] = {
      {"no model", false, "You: we ship on Friday", std::nullopt,
       json{{"tasks_imported", 0}, {"extraction", NO_LLM_EXTRACTION}}, 0, 0, true, false},
      {"empty transcript", true, " \n\t ", openai_replies::chat("[]"),
       json{{"tasks_imported", 0}, {"extraction", "skipped (empty transcript)"}}, 0, 0, true, false},
      {"extracted", true, "You: I send the budget\nOthers: call the vendor",
       openai_replies::chat(R"([{"task": "Send the budget"}, {"task": "Call the vendor"}])"),
       json{{"tasks_imported", 2}, {"extraction", "extracted 2 action item(s)"}, {"auto_summary", "saved"}}, 2, 1, true,
       true},
      // Out of reach: the meeting stays owed, and the steps after it wait for the try that lands it.
      {"model down", true, "You: I send the budget", std::nullopt, json{{"extraction", "extraction failed: "}}, 0, 0,
       false, false, true},
      // A refusal would come again: the meeting is settled as it is.
      {"model refused", true, "You: I send the budget", openai_replies::error(400, "bad request"),
       json{{"extraction", "extraction failed: "}}, 0, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so board, request count, model health and logs start empty and can
    // be compared with absolute numbers.
    ServiceRig rig;
    // With automatic summaries on, the summary hook shows whether the steps after a recording ran.
    rig.config.update_in_memory([](AppConfig& cfg) { cfg.auto_summarize_sessions = true; });
    rig.set_usable(c.usable);
    if (c.reply) {
      rig.llm.set_default_reply(*c.reply);
    } else {
      // The address stays configured but nothing listens there any more, so the call fails to
      // connect. In the case without a model the address is already gone and stopping changes
      // nothing.
      rig.llm.stop();
    }
    testing::write_text(rig.data() / ("transcript-" + SID + ".txt"), "[08:00:00] You: hi\n");
    std::vector<std::string> summarized;
    // Notes the id and asks no model, so the request count covers the extraction alone.
    rig.hooks().generate_session_summary = [&](const std::string& id) { summarized.push_back(id); };

    const json r = rig.service.finalize(SID, "manual_stop", c.text);
    // An expected text ending in a colon and a space marks a failure whose middle part comes from
    // the error. Just its start and its closing words are compared.
    if (c.answer["extraction"].get<std::string>().ends_with(": ")) {
      const std::string extraction = r.value("extraction", "");
      EXPECT_TRUE(extraction.starts_with(c.answer["extraction"].get<std::string>())) << r;
      EXPECT_TRUE(extraction.ends_with(" (transcript saved)")) << r;
      EXPECT_EQ(r["tasks_imported"], 0);
      EXPECT_EQ(rig.events("llm_extraction").at(0)["level"], "error");
    } else {
      // Compares the whole object, so an extra key fails too, for example `auto_summary` on a path
      // that skips the extraction.
      EXPECT_EQ(r, c.answer);
    }
    EXPECT_EQ(rig.store.all().size(), c.board);
    EXPECT_EQ(rig.llm.completion_requests().size(), c.requests);
    EXPECT_EQ(rig.health.health().reachable, c.reachable);
    // Also fails if the hook ran twice, as the list would then hold the id two times.
    EXPECT_EQ(summarized, c.post_recording ? std::vector<std::string>{SID} : std::vector<std::string>{});
    EXPECT_EQ(rig.gate->in_use(), 0) << "the model's place is given back";
    // The mark is a file in the data folder named after the session. It must remain just for the
    // unreachable model, where a later try can still succeed; after any other outcome it would
    // cause the work to be done again.
    EXPECT_EQ(fs::exists(rig.data() / (".extract-" + SID)), c.still_owed);
  }
}

TEST(CaptureServiceFinalize, ExtractedItemsCarryTheSessionAndTheAudit) {
  ServiceRig rig;
  // Set as the default reply and not as a single one, because both `finalize` calls below have to
  // get the same answer.
  rig.llm.set_default_reply(openai_replies::chat(R"([{"task": "Send the budget"}])"));
  const json r = rig.service.finalize(SID, "gap", "You: I send the budget");
  EXPECT_EQ(r["tasks_imported"], 1);
  const std::vector<Task> board = rig.store.all();
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].source, "recording");
  EXPECT_EQ(board[0].session_id, SID);
  EXPECT_EQ(rig.audited("tasks_extracted"), 1u);
  ASSERT_EQ(rig.events("llm_extraction").size(), 1u);
  // The reason passed to `finalize` shows up in the logged event, which tells a session closed by
  // a gap from one stopped by hand.
  EXPECT_EQ(rig.events("llm_extraction")[0]["fields"]["reason"], "gap");
  // A second extraction of the same words adds no second card.
  EXPECT_EQ(rig.service.finalize(SID, "gap", "You: I send the budget")["tasks_imported"], 0);
  EXPECT_EQ(rig.store.all().size(), 1u);
}

// The outcome of a quick note: "note", "message" or the failure's kind and status, with the text.
struct Outcome {
  std::string kind;
  std::string text;
  json note;
};

// Turns the exceptions of a quick note into plain values, so one table can list successes and
// failures side by side. An exception of any other type is not caught and fails the test.
Outcome take_note(CaptureService& service, QuickNoteKind kind, std::optional<double> seconds) {
  try {
    json r = service.quick_note(kind, seconds);
    EXPECT_EQ(r["ok"], true) << r;
    // A successful call may carry no note, for example when no question was found. Its message is
    // then the result, and `note` stays null.
    if (r["note"].is_null()) return {"message", r["message"].get<std::string>(), nullptr};
    return {"note", r["note"]["text"].get<std::string>(), r["note"]};
  } catch (const ModelCallFailed& e) {
    // The status becomes part of the kind, as in "failed 413", so comparing the kind checks the
    // status as well.
    return {"failed " + std::to_string(e.status), e.what(), nullptr};
  } catch (const ModelBusy& e) {
    return {"busy", e.what(), nullptr};
  } catch (const QuickNoteRefused& e) {
    return {"refused", e.what(), nullptr};
  }
}

// Used on both sides of the test: the scripted model writes these words whatever it hears, and the
// expected notes and excerpts look for them.
const char* QUESTION = "Alex, can you send the deck?";

TEST(CaptureServiceQuickNote, BothKindsWithAndWithoutAUsableModel) {
  BRELVO_REQUIRE_COMPONENT(testing::TestAudioServer::tools_available(), testing::TestAudioServer::missing_tools());
  BRELVO_REQUIRE_COMPONENT(testing::speech_tools_available(), testing::missing_speech_tools());
  testing::TestAudioServer audio_server;
  audio_server.use_in_this_process();
  // The later cases of this program start servers of their own.
  struct LeaveNoServer {
    // Declared after the sound server and before the rig, so on every way out, a failed assertion
    // included, the recorder shuts down first, then the variable is removed, then the server goes.
    ~LeaveNoServer() { ::unsetenv("PULSE_SERVER"); }
  } leave_no_server;
  TempDir models;
  const fs::path model = models / "scripted.bin";
  // The words sit between two time marks, 0.00 and 2.00, which give the decoded segment its start
  // and end.
  testing::write_scripted_whisper_model(model, std::string("<|0.00|> ") + QUESTION + "<|2.00|>");
  recording::RecorderSetup setup;
  // Ignores the model and second argument it is given and always loads the scripted file. The path
  // is captured by reference, so `model` has to outlive the rig, which it does by being declared
  // earlier.
  setup.transcriber_factory = [&](const std::string&, const std::string&) {
    return std::make_unique<transcription::WhisperTranscriber>(model, "scripted",
                                                               transcription::WhisperOptions{.threads = 1});
  };
  ServiceRig rig(setup);

  // Not recording: refused before anything else.
  EXPECT_EQ(take_note(rig.service, QuickNoteKind::summary, std::nullopt).text, "not recording");

  // The other side asks a question on the system audio.
  recording::RecordingOptions options;
  options.model = "scripted";
  options.system_device = std::string(audio::SYSTEM_DEVICE_ID);
  options.save_transcripts = false;
  rig.recorder().start(options);
  auto finals = [&] {
    std::vector<json> out;
    // Kept in a local variable because the loop walks over a part of it; looping over
    // `status()["lines"]` directly could leave the loop with a destroyed temporary.
    const json status = rig.recorder().status();
    for (const json& l : status["lines"])
      if (l["final"] == true) out.push_back(l);
    return out;
  };
  // Playing must wait until the recorder runs and both sources report a level, as sound played
  // before that would not be captured.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        json s = rig.recorder().status();
        return s["state"] == "recording" && s["levels"].size() == 2;
      },
      std::chrono::seconds(60)))
      << rig.recorder().status();
  // The spoken sentence goes on with "before Friday", which the script does not contain, so the
  // transcript's text comes from the scripted model and the clip just has to sound like speech.
  std::vector<std::int16_t> speech = testing::espeak_clip("Alex, can you send the deck before Friday?", 48000);
  // Two seconds at 48000 samples each, so the words are followed by a clear pause.
  testing::append_silence(speech, 48000 * 2);
  ASSERT_EQ(testing::play_into_sink("test_speaker", speech), "");
  ASSERT_TRUE(testing::wait_until([&] { return !finals().empty(); }, std::chrono::seconds(60)))
      << rig.recorder().status();
  ASSERT_EQ(finals()[0]["speaker"], "Others");
  const std::string live = rig.recorder().status()["session_id"];

  const std::string no_address = "no server address \xE2\x80\x94 set the Base URL for your local model in Settings";
  struct Case {
    const char* name;
    QuickNoteKind kind;
    std::optional<double> seconds;
    bool usable;
    std::optional<FakeReply> reply;  // none: the model must not be asked
    // When set, the test itself occupies every place at the model gate before it asks for the
    // note.
    bool gate_full;
    std::string outcome, text, label;
    // True for a question note taken straight from the transcript, without the model.
    bool raw;
  };
  // No length given means 5 minutes for a summary, and 7200 s are cut to 60 minutes. Without a
  // model a summary is refused, while a question falls back to the transcript and needs no place
  // at the gate, so it works even with every place taken. Model failures map to 413 for an
  // overflowing context, 503 for a model that cannot load and 502 for the plain error.
  const Case cases[] = {
      {"summary", QuickNoteKind::summary, std::nullopt, true, openai_replies::chat("The deck is due."), false, "note",
       "The deck is due.", "Summary \xC2\xB7 last 5 min", false},
      {"summary of at most an hour", QuickNoteKind::summary, 7200, true, openai_replies::chat("The deck."), false,
       "note", "The deck.", "Summary \xC2\xB7 last 60 min", false},
      {"empty summary", QuickNoteKind::summary, 30, true, openai_replies::chat(""), false, "message",
       "The model returned an empty summary.", "", false},
      {"summary without a model", QuickNoteKind::summary, std::nullopt, false, std::nullopt, false, "refused",
       no_address + " to summarize", "", false},
      {"summary with every place taken", QuickNoteKind::summary, std::nullopt, true, std::nullopt, true, "busy",
       MODEL_BUSY_DETAIL, "", false},
      {"summary past the context", QuickNoteKind::summary, std::nullopt, true, openai_replies::context_overflow(),
       false, "failed 413", context_overflow_detail("summarize", "m"), "", false},
      {"question", QuickNoteKind::question, std::nullopt, true,
       openai_replies::chat(R"({"found": true, "question": "Can you send the deck?", "context": "before Friday"})"),
       false, "note", "Can you send the deck? \xE2\x80\x94 before Friday", "Question for you", false},
      {"no question", QuickNoteKind::question, std::nullopt, true, openai_replies::chat(R"({"found": false})"), false,
       "message", "No question aimed at you found in the last 3 min.", "", false},
      {"question without a model", QuickNoteKind::question, std::nullopt, false, std::nullopt, false, "note", QUESTION,
       "Question for you", true},
      {"question without a model, every place taken", QuickNoteKind::question, std::nullopt, false, std::nullopt, true,
       "note", QUESTION, "Question for you", true},
      {"question, the model fails", QuickNoteKind::question, std::nullopt, true, openai_replies::error(400, "bad"),
       false, "failed 502", "quick note failed: ", "", false},
      {"question, the model cannot load", QuickNoteKind::question, std::nullopt, true,
       openai_replies::engine_model_load_failure("qwen9"), false, "failed 503", model_unavailable_detail("m", "qwen9"),
       "", false},
  };
  std::size_t notes_taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.set_usable(c.usable);
    // Queued for one request. Each case with a reply asks exactly once, which is checked below, so
    // none is left over for the next case.
    if (c.reply) rig.llm.push_reply(*c.reply);
    std::vector<ModelGate::Place> held;
    if (c.gate_full)
      while (auto place = ModelGate::try_enter(rig.gate)) held.push_back(std::move(*place));
    // One rig and one recording serve all the cases, so requests and failure events are compared
    // with their number before the call.
    const std::size_t asked = rig.llm.completion_requests().size();
    const std::size_t failures = rig.events("quick_note_failed").size();

    const Outcome o = take_note(rig.service, c.kind, c.seconds);
    // The test's own places must be given back first, or the check for 0 places in use would count
    // them.
    held.clear();
    EXPECT_EQ(o.kind, c.outcome) << o.text;
    if (c.outcome == "failed 502") {
      EXPECT_TRUE(o.text.starts_with(c.text)) << o.text;
    } else {
      EXPECT_EQ(o.text, c.text);
    }
    // One request more if a reply was prepared, otherwise none: a refused, busy or raw note must
    // not reach the model.
    EXPECT_EQ(rig.llm.completion_requests().size(), asked + (c.reply ? 1 : 0));
    EXPECT_EQ(rig.gate->in_use(), 0);
    // Just the failures of the model itself are logged under this name; being refused or busy is
    // not.
    EXPECT_EQ(rig.events("quick_note_failed").size(), failures + (c.outcome.starts_with("failed") ? 1 : 0));
    if (o.kind != "note") continue;
    ++notes_taken;
    EXPECT_EQ(o.note["label"], c.label);
    EXPECT_EQ(o.note["session_id"], live);
    // A note without the key counts as not raw.
    EXPECT_EQ(o.note.value("raw", false), c.raw);
    // Even a note written by the model keeps the transcript words it was based on.
    EXPECT_NE(o.note["excerpt"].get<std::string>().find(QUESTION), std::string::npos) << o.note;
    EXPECT_EQ(rig.notes.all().back()["id"], o.note["id"]) << "the note is stored";
  }
  // Counted over the whole table, so a message, refusal or failure that stored a note would show
  // up here. Each stored note also has one audit entry.
  EXPECT_EQ(rig.notes.all().size(), notes_taken);
  EXPECT_EQ(rig.audited("quick_note"), notes_taken);
  // The first logged failure belongs to the overflowing summary, because that case comes before
  // the failing questions in the table. Moving the cases would change what is read here.
  const json failed = rig.events("quick_note_failed").front()["fields"];
  EXPECT_EQ(failed["kind"], "summary");
  EXPECT_EQ(failed["reason"], "context_overflow");
  rig.recorder().stop();
}

}  // namespace
}  // namespace brelvo

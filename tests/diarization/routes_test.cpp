// The session job routes on the real backend: checks in order, jobs that run in a worker process
// of the backend's own binary (stand-in speaker models, a scripted Whisper model), what the
// worker inherits, a worker killed or crashing, one job per session, a stopping backend, and where
// a program installed elsewhere finds the library.
#include "audio/audio_test_util.h"
#include "common/text.h"
#include "diarization/session_fixture.h"
#include "diarization/sherpa_library.h"
#include "fakes/fake_model_hub.h"
#include "fakes/scripted_whisper_model.h"
#include "sessions/manifest.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::FakeModelHub;
using testing::local_epoch;
using testing::silence_pcm;
using testing::tone_pcm;

// The build passes this folder in as a macro; the two model files that the tests install or serve
// are read from it.
const fs::path STANDIN = BRELVO_STANDIN_MODELS;
// The id holds the session's local start, here 14 March 2025 at 10:00:00, so a transcript time
// such as 10:00:09 is nine seconds into the session.
const std::string ID = "20250314-100000";

// Every process whose parent is `pid`.
std::set<pid_t> children_of(pid_t pid) {
  // The kernel lists children per thread, under the thread that started them, so the lists of all
  // tasks are joined. Reading the main thread's list alone would miss a worker started from
  // another thread of the server.
  std::set<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.insert(child);
  }
  return out;
}

// Each socket descriptor links to "socket:[inode]". The inode is the same in every process that
// holds the socket, so an equal string in two processes means that they share it.
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor may close between the listing and this read. With the error code the target is
    // then empty and matches nothing; without it the call would throw.
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but has
// not been reaped still counts as alive, so false means that it is gone and collected.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// The colon is part of the match, so a name that only begins another field's name does not match
// it. A missing field or a process that is gone gives an empty string.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return trim(line.substr(name.size() + 1));
  return {};
}

// The second field of stat is the program's name in brackets, and it may itself hold spaces or
// brackets, so fields are counted from the last ')'. Skipping ") " leaves field 3 as the first one
// read. The process must still exist: on an empty text substr throws.
int nice_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
  return std::stoi(field);
}

// Each test gets a new fixture, and so its own hub and folders, and starts a backend of its own.
// The backend is a local of the test body, so it is destroyed before the hub and folders it was
// pointed at.
class SessionJobRoutes : public ::testing::Test {
 protected:
  // A backend whose speaker models come from `models` (the stand-ins by default), or from the
  // stand-in hub when that folder is empty.
  std::unique_ptr<BackendProcess> start(std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a value that the test passes in `env` wins over the
    // defaults here. ChecksAnswerInOrderBeforeAnyJob relies on that to swap the library folder.
    env.emplace("BRELVO_DIARIZATION_MODELS", models.path().string());
    env.emplace("BRELVO_DIARIZATION_SEG_URL", hub.endpoint() + "/stand/seg/resolve/main/model.onnx");
    env.emplace("BRELVO_DIARIZATION_EMB_URL", hub.endpoint() + "/stand/emb/resolve/main/embedding.onnx");
    env.emplace("BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR);
    env.emplace("HF_HOME", (hf_home.path()).string());
    env.emplace("HF_ENDPOINT", hub.endpoint());
    return std::make_unique<BackendProcess>(BackendProcess::Options{.env = env});
  }
  void install_standin_models(const std::string& embedding = "embedding.onnx") {
    fs::copy_file(STANDIN / "segmentation.onnx", models / "segmentation.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(STANDIN / embedding, models / "embedding-titanet_en.onnx", fs::copy_options::overwrite_existing);
  }
  // The repositories and file names must match the two URL variables set in start(). Nothing is
  // put in the models folder, so a job has to download before it can work.
  void serve_models_from_hub() {
    hub.add_file("stand/seg", "model.onnx", *read_file(STANDIN / "segmentation.onnx"), false);
    hub.add_file("stand/emb", "embedding.onnx", *read_file(STANDIN / "embedding.onnx"), false);
  }
  // Others: low voice 0-6 s, high 7-13 s, low 14-20 s, high 21-26 s; a transcript line in each.
  void write_two_voice_session(const fs::path& data) {
    // The pieces add up to 6+1+6+1+6+1+5 = 26 s. With the first sample noted at 10:00:00, the
    // lines at :02, :09, :16 and :23 lie 2, 9, 16 and 23 s into the audio, each inside one voice's
    // stretch.
    const std::string low = tone_pcm(150, 0.3, 6), high = tone_pcm(900, 0.5, 6);
    testing::write_block(data, ID, "others",
                         low + silence_pcm(1) + high + silence_pcm(1) + low + silence_pcm(1) + tone_pcm(900, 0.5, 5),
                         local_epoch(ID, 10, 0, 0.0));
    testing::write_text(data / ("transcript-" + ID + ".txt"),
                        "[10:00:02] Others: first low words\n[10:00:09] Others: then high words\n"
                        "[10:00:16] Others: low again\n[10:00:23] Others: high again\n");
    // The summary is there to disappear: once the transcript is relabelled it no longer fits, and
    // a test checks that the key is gone.
    write_manifest(data, ID, json{{"id", ID}, {"summary", "old summary"}});
  }
  // Polling ends on any status other than "running". A body without a status counts as ended too,
  // so an unknown job does not use up the 120 s. After a timeout the expectation has failed and
  // the last answer is still returned for the caller's checks.
  static json poll(const BackendProcess& b, const std::string& job_id) {
    json last;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          last = b.get("/jobs/" + job_id).json_body();
          return last.value("status", "") != "running";
        },
        std::chrono::seconds(120)))
        << last.dump();
    return last;
  }
  // The expectations here are not fatal. After a refusal the id is empty, and the test goes on
  // with it, already marked as failed.
  static std::string start_job(const BackendProcess& b, const std::string& path, const json& body) {
    const auto r = b.post(path, body);
    EXPECT_EQ(r.status, 200) << r.body;
    const json j = r.json_body();
    // A refusal has no status: value() keeps that a failed expectation, not an undefined read.
    EXPECT_EQ(j.value("status", ""), "running") << r.body;
    return j.value("job_id", "");
  }
  // The worker process of `b`, once one runs.
  static pid_t worker_of(BackendProcess& b) {
    // Stays -1 when no child appears in time, so callers must check it before they use it. With
    // several children the lowest pid is taken, so call this while a single job is running.
    pid_t found = -1;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          const auto kids = children_of(b.process().pid());
          if (kids.empty()) return false;
          found = *kids.begin();
          return true;
        },
        std::chrono::seconds(60)));
    return found;
  }

  FakeModelHub hub;
  testing::TempDir models, hf_home;
};

TEST_F(SessionJobRoutes, ChecksAnswerInOrderBeforeAnyJob) {
  // An empty folder takes the place of the library, which makes speaker separation unavailable.
  // Each refusal then shows which check speaks first: a bad id is answered with 400 although the
  // library is missing as well.
  testing::TempDir no_library;
  auto b = start({{"BRELVO_SHERPA_ONNX_DIR", no_library.path().string()}});
  // The rows follow the order of the checks: id, engine, model, then saved audio. The session has
  // no files at all, yet the engine and model faults are named before the 404. That last row also
  // shows that re-transcription does not ask for the speaker library.
  const struct {
    std::string path;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"/sessions/bad-id/diarize", json::object(), 400, "invalid session id: 'bad-id'"},
      {"/sessions/bad-id/retranscribe", {{"engine", "whisper"}, {"model", "x"}}, 400, "invalid session id: 'bad-id'"},
      {"/sessions/" + ID + "/retranscribe", {{"engine", "nope"}, {"model", "x"}}, 400, "unknown engine: 'nope'"},
      {"/sessions/" + ID + "/retranscribe", {{"engine", "whisper"}, {"model", "  "}}, 400, "model must not be empty"},
      {"/sessions/" + ID + "/retranscribe",
       {{"engine", "whisper"}, {"model", "x"}},
       404,
       "no saved audio to re-transcribe"},
  };
  for (const auto& c : cases) {
    const auto r = b->post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.json_body()["detail"], c.detail) << c.path;
  }
  // Both routes need the library. This session has no files either, so the 409 shows that a
  // missing library is reported before a missing session, which gives 404 in the next test.
  for (const char* path : {"/sessions/20250314-100000/diarize", "/diarization/models/download"}) {
    const auto r = b->post(path, json::object());
    EXPECT_EQ(r.status, 409) << r.body;
    // rfind with position 0 is a prefix test: the wording after this start is left open.
    EXPECT_EQ(r.json_body()["detail"].get<std::string>().rfind(
                  "speaker separation unavailable — sherpa-onnx is not installed", 0),
              0u)
        << r.body;
  }
  EXPECT_EQ(b->get("/config/storage").json_body()["diarization_available"]["ok"], false);
  EXPECT_EQ(b->stop(), 0);
}

TEST_F(SessionJobRoutes, DiarizeRelabelsInAWorkerAndClampsTheCount) {
  install_standin_models();
  auto b = start();
  // The data folder is known only through the running backend's object, so the session is written
  // after start().
  write_two_voice_session(b->data_dir());
  // No file carries this id, so with the library present the answer is 404.
  EXPECT_EQ(b->post("/sessions/20250314-110000/diarize", json::object()).status, 404);
  EXPECT_EQ(b->post("/sessions/" + ID + "/diarize", {{"engine", "nope"}}).json_body()["detail"],
            "unknown engine: 'nope'");

  const std::string job = start_job(*b, "/sessions/" + ID + "/diarize", {{"num_speakers", 2}});
  const json done = poll(*b, job);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["speakers"], 2);
  EXPECT_EQ(done["method"], "relabel");
  EXPECT_EQ(done["centroids_n"], 2);
  // The voice vectors themselves stay out of the job's answer, which only gives their number.
  EXPECT_FALSE(done.contains("centroids"));
  EXPECT_EQ(done["suggestions"], json::object());
  // poll() has seen "done", so both files must be complete by now and are read without waiting.
  // The low voice speaks in the first line and is therefore Speaker 1, and it gets that number
  // back at 10:00:16.
  EXPECT_EQ(testing::read_text(b->data_dir() / ("transcript-" + ID + ".txt")),
            "[10:00:02] Speaker 1: first low words\n[10:00:09] Speaker 2: then high words\n"
            "[10:00:16] Speaker 1: low again\n[10:00:23] Speaker 2: high again\n");
  const json m = *read_manifest(b->data_dir(), ID);
  EXPECT_FALSE(m.contains("summary"));
  EXPECT_EQ(m["diarization"]["num_speakers_hint"], 2);
  EXPECT_EQ(m["diarization"]["speakers"], 2);

  // 50 is cut to 20, and -3 is raised to 0, which stands for an automatic count. The session is
  // written anew each round because the run before has already replaced the Others labels.
  for (const auto& [given, used] : {std::pair{50, 20}, std::pair{-3, 0}}) {
    write_two_voice_session(b->data_dir());
    const json again = poll(*b, start_job(*b, "/sessions/" + ID + "/diarize", {{"num_speakers", given}}));
    EXPECT_EQ(again["status"], "done") << again.dump();
    EXPECT_EQ((*read_manifest(b->data_dir(), ID))["diarization"]["num_speakers_hint"], used);
  }

  // The event has to show up in the backend's diagnostics although the work was done in another
  // process.
  bool diarized_event = false;
  for (const auto& line : b->diagnostics_lines())
    if (line.value("event", "") == "session_diarized") diarized_event = true;
  EXPECT_TRUE(diarized_event);
  EXPECT_EQ(b->stop(), 0);
}

TEST_F(SessionJobRoutes, WorkerIsTheBackendNicedWithoutInheritanceAndItsDeathFailsTheJob) {
  serve_models_from_hub();
  hub.hold_transfers(true);  // the worker waits on the model download until released
  auto b = start();
  write_two_voice_session(b->data_dir());
  // Kept to prove later that the killed job changed nothing.
  const std::string before = testing::read_text(b->data_dir() / ("transcript-" + ID + ".txt"));
  const std::string job = start_job(*b, "/sessions/" + ID + "/diarize", json::object());
  const pid_t worker = worker_of(*b);
  // This has to be fatal: with -1 the SIGKILL below would go to every process that this user may
  // signal.
  ASSERT_GT(worker, 0);
  // Looked at once the job inside it has begun its download.
  ASSERT_TRUE(
      testing::wait_until([&] { return hub.transfers("stand/seg", "model.onnx") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(worker) + "/exe"),
            fs::read_symlink("/proc/" + std::to_string(b->process().pid()) + "/exe"));
  // A nice value of 10 lets the server's own threads go first while a job is computing.
  EXPECT_EQ(nice_of(worker), 10);
  // SigBlk is a hexadecimal mask, and nothing but zeros means that no signal is blocked. A mask
  // survives both fork and exec, so one set in the server would otherwise carry over to the
  // worker.
  EXPECT_EQ(status_field(worker, "SigBlk").find_first_not_of('0'), std::string::npos);
  // None of the server's sockets (its listening one included) reached the worker.
  const auto server_sockets = sockets_of(b->process().pid());
  // With an empty set the loop below would pass without comparing anything.
  ASSERT_FALSE(server_sockets.empty());
  for (const auto& socket : sockets_of(worker)) EXPECT_FALSE(server_sockets.count(socket)) << socket;

  // Status polls answer while the worker runs; a second job on the session is refused.
  EXPECT_EQ(b->get("/jobs/" + job).json_body()["status"], "running");
  const auto second = b->post("/sessions/" + ID + "/diarize", json::object());
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_NE(second.json_body()["detail"].get<std::string>().find("speaker separation is running"), std::string::npos);
  // The session is held as a whole, not per kind of job, so re-transcription is refused as well.
  const auto retranscribe = b->post("/sessions/" + ID + "/retranscribe", {{"engine", "whisper"}, {"model", "x"}});
  EXPECT_EQ(retranscribe.status, 409) << retranscribe.body;

  ::kill(worker, SIGKILL);
  // SIGKILL cannot be caught, so the worker cannot report anything itself. The message with signal
  // 9 has to come from the backend, which learns how its child ended.
  const json failed = poll(*b, job);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_NE(failed["error"].get<std::string>().find("killed by signal 9"), std::string::npos) << failed.dump();
  EXPECT_EQ(testing::read_text(b->data_dir() / ("transcript-" + ID + ".txt")), before);
  // Released before the next request, so that the new job is not held at the download as the first
  // one was.
  hub.hold_transfers(false);
  // The session is free again once the job has ended.
  EXPECT_EQ(b->post("/sessions/" + ID + "/diarize", json::object()).status, 200);
  // The job just started is not waited for, so the backend may be stopped with a worker still
  // running and must exit with 0 all the same.
  EXPECT_EQ(b->stop(), 0);
}

TEST_F(SessionJobRoutes, CrashingModelFailsTheJobAndTheBackendLivesOn) {
  // The file loads under the usual embedding name but is of the wrong kind, so the trouble comes
  // up inside the worker and not in a check of the route.
  install_standin_models("embedding-wrong-kind.onnx");
  auto b = start();
  write_two_voice_session(b->data_dir());
  const std::string before = testing::read_text(b->data_dir() / ("transcript-" + ID + ".txt"));
  const json failed = poll(*b, start_job(*b, "/sessions/" + ID + "/diarize", json::object()));
  EXPECT_EQ(failed["status"], "error") << failed.dump();
  // Only this part of the message is matched; how exactly the process ended is left open.
  EXPECT_NE(failed["error"].get<std::string>().find("the worker "), std::string::npos) << failed.dump();
  // A health answer after the worker's end shows that the crash did not reach the server process.
  EXPECT_EQ(b->get("/health").status, 200);
  EXPECT_EQ(testing::read_text(b->data_dir() / ("transcript-" + ID + ".txt")), before);
  EXPECT_EQ(b->stop(), 0);
}

TEST_F(SessionJobRoutes, StoppingBackendLeavesNoWorker) {
  serve_models_from_hub();
  // While the transfer is held the worker cannot finish by itself, so its end below has to come
  // from stopping the backend. For the same reason the hold is lifted only after that check.
  hub.hold_transfers(true);
  auto b = start();
  write_two_voice_session(b->data_dir());
  start_job(*b, "/sessions/" + ID + "/diarize", json::object());
  const pid_t worker = worker_of(*b);
  ASSERT_GT(worker, 0);
  EXPECT_EQ(b->stop(), 0);
  // The worker may be seen for a moment after the backend has exited, and alive() also counts it
  // until it is reaped, hence the wait.
  EXPECT_TRUE(testing::wait_until([&] { return !alive(worker); }, std::chrono::seconds(30)));
  hub.hold_transfers(false);
}

TEST_F(SessionJobRoutes, ModelDownloadJobFetchesOnceFromTheConfiguredAddresses) {
  serve_models_from_hub();
  auto b = start();
  // The second round finds the files of the first in place. It must also end as "done", while the
  // transfer count checked below stays at 1.
  for (int round = 0; round < 2; ++round) {
    const json done = poll(*b, start_job(*b, "/diarization/models/download", json::object()));
    EXPECT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["models_ready"], true);
  }
  EXPECT_EQ(*read_file(models / "segmentation.onnx"), *read_file(STANDIN / "segmentation.onnx"));
  // The hub's embedding.onnx is saved under the name the backend looks for, so the contents are
  // compared across two different names.
  EXPECT_EQ(*read_file(models / "embedding-titanet_en.onnx"), *read_file(STANDIN / "embedding.onnx"));
  EXPECT_EQ(hub.transfers("stand/seg", "model.onnx"), 1);
  // The whole object is compared, so an added key fails too. The reason is null, not absent, when
  // all is well.
  EXPECT_EQ(b->get("/config/storage").json_body()["diarization_available"],
            (json{{"ok", true}, {"reason", nullptr}, {"models_ready", true}}));
  EXPECT_EQ(b->stop(), 0);
}

TEST_F(SessionJobRoutes, AnUndecodableBlockFailsTheJobWithAMessageForTheUser) {
  install_standin_models();
  // A working model is installed so that the re-transcription gets as far as the audio and fails
  // there, not on a missing model.
  testing::install_scripted_whisper_model(hf_home.path(), "base.en", "<|0.00|> Hello.<|1.00|>");
  auto b = start();
  const std::string id = "20250314-101010";
  fs::create_directories(b->data_dir());
  // The file starts with the FLAC marker, but the 300 bytes after it are no valid stream, so it is
  // found as a block and cannot be decoded.
  testing::write_text(b->data_dir() / ("recording-" + id + "-you.flac"),
                      std::string("fLaC") + std::string(300, '\x7f'));
  testing::write_text(b->data_dir() / ("transcript-" + id + ".txt"), "[10:10:11] You: Hello.\n");
  // Both jobs run on the same session one after the other, so the second also needs the first to
  // have let the session go after its failure.
  for (const auto& [path, body] :
       {std::pair{"/retranscribe", json{{"engine", "whisper"}, {"model", "base.en"}}}, {"/diarize", json::object()}}) {
    const json failed = poll(*b, start_job(*b, "/sessions/" + id + path, body));
    // Fatal, since the next line needs the error key to be there.
    ASSERT_EQ(failed["status"], "error") << path << failed.dump();
    const std::string error = failed["error"];
    EXPECT_NE(error.find("recording-" + id + "-you.flac"), std::string::npos) << error;
    // A namespace in the text would mean that an exception's C++ type name reached the user.
    EXPECT_EQ(error.find("std::"), std::string::npos) << error;
    EXPECT_EQ(error.find("brelvo::"), std::string::npos) << error;
  }
  EXPECT_EQ(b->stop(), 0);
}

TEST_F(SessionJobRoutes, RetranscribeStampsWithTheSessionClockAndReadsOtherRates) {
  testing::install_scripted_whisper_model(hf_home.path(), "base.en", "<|0.00|> Good night.<|1.00|>");
  auto b = start();
  const std::string id = "20250314-235950";
  // A 48 kHz block: read as every third sample, speech from 15.7 s.
  const fs::path block = b->data_dir() / ("recording-" + id + "-you.flac");
  fs::create_directories(b->data_dir());
  // Zeros up to 15.7 s, then the spoken clip, then 2 s of zeros so that the speech has a clear
  // end.
  std::vector<short> samples(static_cast<std::size_t>(15.7 * 48000), 0);
  for (std::int16_t v : testing::espeak_clip("good night", 48000)) samples.push_back(v);
  samples.resize(samples.size() + 2 * 48000, 0);
  testing::write_flac(block, samples, 48000);
  write_manifest(b->data_dir(), id, json{{"id", id}, {"summary", "stale"}});

  // The model name is sent with spaces round it and must come back trimmed.
  const json done =
      poll(*b, start_job(*b, "/sessions/" + id + "/retranscribe", {{"engine", "whisper"}, {"model", " base.en "}}));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["model"], "base.en");
  EXPECT_EQ(done["turns"], 1);
  const std::string text = testing::read_text(b->data_dir() / ("transcript-" + id + ".txt"));
  // The FLAC file carries no first-sample note, so the start comes from the id: 23:59:50 plus 15.7
  // s passes midnight and gives 00:00:05 once the fraction is cut. Samples taken for 16 kHz would
  // put the speech at 47.1 s, or 00:00:37. The 18 characters are the stamp with its space (11),
  // "You: " (5) and "Go" (2).
  EXPECT_EQ(text.substr(0, 18), "[00:00:05] You: Go") << text;
  const json m = *read_manifest(b->data_dir(), id);
  EXPECT_FALSE(m.contains("summary"));
  EXPECT_EQ(m["retranscribed_engine"], (json{{"engine", "whisper"}, {"model", "base.en"}}));
  EXPECT_TRUE(m.contains("retranscribed_at"));
  EXPECT_EQ(b->stop(), 0);
}

// The paths of the files named `name` in `pid`'s memory map.
std::set<std::string> mapped_files(pid_t pid, const std::string& name) {
  // A library is mapped in several pieces with a line for each, and the set joins them into one
  // path. The columns before the path hold no '/', so the first one starts it; lines without any
  // are not files.
  std::set<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find('/');
    if (at != std::string::npos && fs::path(line.substr(at)).filename() == name) out.insert(line.substr(at));
  }
  return out;
}

// A copy of the program in a folder of its own stands for an installation: the library beside
// it is taken, BRELVO_SHERPA_ONNX_DIR still wins, and no folder of the build is compiled in.
TEST(InstalledBackend, LoadsTheSpeakerSeparationLibraryBesideItselfOnly) {
  testing::TempDir installed;
  const fs::path program = installed / "brelvo-backend";
  // A hard link is a real entry of the new folder, whereas a symbolic link would resolve back to
  // the build folder. Linking fails across file systems, and then the program is copied.
  std::error_code linked;
  fs::create_hard_link(BRELVO_BACKEND_BIN, program, linked);
  if (linked) fs::copy_file(BRELVO_BACKEND_BIN, program);
  const fs::path beside = installed / diarization::SHERPA_ONNX_LIBRARY;
  const fs::path pinned = fs::path(BRELVO_SHERPA_DIR) / diarization::SHERPA_ONNX_LIBRARY;
  // Overwriting is needed because an earlier case leaves its broken library under the same name.
  // The ONNX runtime is copied too, as the sherpa-onnx library depends on it.
  const auto place_pinned = [&] {
    for (const char* name : {diarization::SHERPA_ONNX_LIBRARY, "libonnxruntime.so"})
      fs::copy_file(fs::path(BRELVO_SHERPA_DIR) / name, installed / name, fs::copy_options::overwrite_existing);
  };
  // The cases share one folder and depend on their order. The first needs it without a library,
  // the second leaves a broken one, the third places nothing and relies on that broken file, and
  // the last replaces it.
  const struct {
    const char* name;
    std::function<void()> place;
    std::map<std::string, std::string> env;
    std::string reason;  // how the reason begins; empty: available, loaded from `loaded`
    fs::path loaded;
  } cases[] = {
      {"nothing beside", [] {}, {}, "sherpa-onnx is not installed", {}},
      {"a broken library beside",
       [&] { testing::write_text(beside, "not a library"); },
       {},
       "sherpa-onnx could not be loaded: " + beside.string(),
       {}},
      {"the variable over a broken library beside", [] {}, {{"BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR}}, "", pinned},
      {"the pinned library beside", place_pinned, {}, "", beside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    // Each case starts its own process after its files are in place, so no library loaded for one
    // case carries over to the next.
    BackendProcess b(BackendProcess::Options{.env = c.env, .binary = program.string()});
    const json ready = b.get("/config/storage").json_body()["diarization_available"];
    if (c.reason.empty()) {
      EXPECT_EQ(ready["ok"], true) << ready;
      // The memory map shows resolved paths, so the expected path is resolved as well. The set
      // must hold exactly this one, so a second copy loaded from elsewhere would fail. It is read
      // after the storage request, by which time the server itself has loaded the library.
      EXPECT_EQ(mapped_files(b.process().pid(), diarization::SHERPA_ONNX_LIBRARY),
                std::set<std::string>{fs::weakly_canonical(c.loaded).string()});
    } else {
      EXPECT_EQ(ready["ok"], false) << ready;
      // The reason can be null, and reading null as a string would throw; an empty text lets the
      // expectation below fail with the answer printed.
      const std::string reason = ready["reason"].is_string() ? ready["reason"].get<std::string>() : "";
      EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << ready;
    }
    EXPECT_EQ(b.stop(), 0);
  }
}

}  // namespace
}  // namespace brelvo

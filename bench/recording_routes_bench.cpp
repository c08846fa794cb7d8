// The recording routes of the whole application on loopback HTTP, with fake devices that speak
// in turns on both tracks and a fake decoder:
//  - GET /recording/status?since_ev latency with 8 pollers during a two-track recording in real
//    time (each poller carries its own cursor, as the desktop does);
//  - POST /recording/stop answer time after a long recording (30 minutes by default, run on a
//    faster clock) once every utterance is decoded, with no usable model, so the answer holds
//    everything but the extraction.
//   bench_recording_routes [--poll-seconds N] [--pollers N] [--interval-ms N] [--minutes M] [--speed S]
#include "recording_fakes.h"
#include "server/app.h"
#include "server/http_server.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brelvo;
using Steady = std::chrono::steady_clock;

struct Options {
  double poll_seconds = 20;
  int pollers = 8;
  int interval_ms = 0;  // pause between one poller's requests
  double minutes = 30;
  double speed = 60;  // scaled seconds per real second for the long recording
};

// A meeting of `minutes` that takes turns: every 10 s the microphone speaks 2 s, then the other side.
void script_meeting(testing::FakeAudio& audio, double minutes) {
  std::vector<testing::Tone> mic, system;
  int code = 1;
  for (double t = 0; t < minutes * 60; t += 10) {
    mic.push_back({t + 1, t + 3, code});
    system.push_back({t + 6, t + 8, code + 1});
    code = code + 2 > 98 ? 1 : code + 2;  // 100 and above have special meanings to the fake decoder
  }
  audio.device("mic").set_script(std::move(mic));
  audio.device("system").set_script(std::move(system));
}

// The application over private folders, served on loopback, with a recorder on fake devices.
struct Served {
  testing::TempDir dir;
  testing::ScaledClock clock;
  testing::FakeAudio audio{clock};
  std::shared_ptr<testing::DecoderStats> stats = std::make_shared<testing::DecoderStats>();
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  int port = 0;

  explicit Served(double speed) : clock(speed) {
    AppConfig c;
    c.source_path = dir / "config.json";
    c.queue_path = (dir / "data" / "queue.json").string();
    c.output_dir = (dir / "data").string();
    c.save_transcripts = true;
    c.save_recordings = true;
    c.llm.provider = "openai_compatible";
    c.llm.model = "m";  // no base URL: the model is not usable, stop makes no model call
    recording::RecorderSetup setup;
    setup.audio_source_factory = audio.factory();
    setup.transcriber_factory = testing::fake_decoder_factory(stats);
    setup.segmenter_factory = [] { return std::make_unique<testing::EnergySegmenter>(); };
    setup.echo_canceller_factory = testing::no_echo_canceller();
    setup.clock = clock.function();
    CreateOptions o;
    o.token = "t";
    o.config = c;
    o.secrets = std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "bench");
    o.recorder_setup = std::move(setup);
    o.clock = clock.function();
    app = create_app(std::move(o));
    App* raw = app.get();
    PipelineOptions pipeline{raw->token, raw->allowed_origins, raw->state.facilities.diag.get()};
    server = std::make_unique<HttpServer>(
        [raw](Request req) { return raw->handle(std::move(req)); },
        [raw, pipeline](const Request& head) { return raw->router.answer_from_head(head, pipeline); },
        [](const std::string&, const std::string&, int, const std::string&) {});
    port = server->bind("127.0.0.1", 0);
    serving = std::thread([this] { server->serve(); });
  }
  ~Served() {
    server->stop();
    serving.join();
    app->run_shutdown();
  }

  testing::HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return testing::http_request(port, method, path, body, {{"Authorization", "Bearer t"}});
  }
  json status() const { return call("GET", "/recording/status").json_body(); }
  int finals() const {
    int n = 0;
    const json st = status();
    for (const json& l : st["lines"])
      if (l["final"] == true) ++n;
    return n;
  }
  void start() const {
    const auto r = call("POST", "/recording/start", R"({"system_device": "system"})");
    if (r.status != 200) {
      std::fprintf(stderr, "start failed: %d %s\n", r.status, r.body.c_str());
      std::exit(1);
    }
    if (!testing::wait_until([&] { return status()["state"] == "recording"; }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "the recording did not start\n");
      std::exit(1);
    }
  }
};

double pick(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

void bench_polls(const Options& opt) {
  Served s(1.0);
  script_meeting(s.audio, opt.poll_seconds / 60 + 1);
  s.start();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> per(opt.pollers);
  std::vector<std::int64_t> events(opt.pollers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.pollers; ++i) {
    threads.emplace_back([&, i] {
      std::int64_t cursor = 0;
      while (!done) {
        const auto t0 = Steady::now();
        const auto r = s.call("GET", "/recording/status?since_ev=" + std::to_string(cursor));
        per[i].push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        if (r.status != 200) {
          ++failures;
          continue;
        }
        const json body = r.json_body();
        if (body.contains("events")) events[i] += static_cast<std::int64_t>(body["events"].size());
        cursor = body["ev"].get<std::int64_t>();
        if (opt.interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.interval_ms));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.poll_seconds));
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  std::int64_t seen = 0;
  for (int i = 0; i < opt.pollers; ++i) {
    all.insert(all.end(), per[i].begin(), per[i].end());
    seen += events[i];
  }
  const int finals = s.finals();
  s.call("POST", "/recording/stop");
  const std::size_t n = all.size();
  std::printf("status polls (since_ev, two tracks, %d pollers, %d ms apart, %.0f s): n=%zu failures=%d\n", opt.pollers,
              opt.interval_ms, opt.poll_seconds, n, failures.load());
  std::printf("  latency p50=%.2f ms p90=%.2f ms p99=%.2f ms max=%.2f ms; events seen %lld, final lines %d\n",
              pick(all, 0.5), pick(all, 0.9), pick(all, 0.99), pick(all, 1.0), static_cast<long long>(seen), finals);
}

void bench_stop(const Options& opt) {
  Served s(opt.speed);
  script_meeting(s.audio, opt.minutes);
  const int expected = static_cast<int>(std::ceil(opt.minutes * 6)) * 2;
  const auto wall0 = Steady::now();
  s.start();
  // Recorded until the scaled clock passes the meeting's length, then until every line is final.
  while (s.clock.elapsed() < opt.minutes * 60) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Caught up: no decode queued and no new final line for a second.
  int last = -1;
  for (;;) {
    const json st = s.status();
    int finals = 0;
    for (const json& l : st["lines"])
      if (l["final"] == true) ++finals;
    if (finals == last && st["latency"].value("queue_depth", 1) == 0) break;
    last = finals;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double recorded_wall = std::chrono::duration<double>(Steady::now() - wall0).count();
  const int finals = s.finals();
  const auto t0 = Steady::now();
  const auto r = s.call("POST", "/recording/stop");
  const double stop_s = std::chrono::duration<double>(Steady::now() - t0).count();
  const json answer = r.json_body();
  std::printf("stop after %.0f min of two-track recording (clock x%.0f, %.1f s of wall time), %d of %d lines final:\n",
              opt.minutes, opt.speed, recorded_wall, finals, expected);
  std::printf("  POST /recording/stop answered %d in %.3f s (%zu lines, %zu FLAC blocks, extraction: %s)\n", r.status,
              stop_s, answer.value("lines", json::array()).size(),
              answer.value("recording_paths", json::array()).size(), answer.value("extraction", "").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (name == "--poll-seconds") {
      opt.poll_seconds = value;
    } else if (name == "--pollers") {
      opt.pollers = static_cast<int>(value);
    } else if (name == "--interval-ms") {
      opt.interval_ms = static_cast<int>(value);
    } else if (name == "--minutes") {
      opt.minutes = value;
    } else if (name == "--speed") {
      opt.speed = value;
    } else {
      std::fprintf(stderr,
                   "usage: bench_recording_routes [--poll-seconds N] [--pollers N] [--interval-ms N] [--minutes M] "
                   "[--speed S]\n");
      return 2;
    }
  }
  if (opt.poll_seconds > 0) bench_polls(opt);
  if (opt.minutes > 0) bench_stop(opt);
  return 0;
}

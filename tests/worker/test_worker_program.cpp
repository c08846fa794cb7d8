// A program whose worker jobs show how the isolated runner behaves: progress, failures, crashes,
// silent exits, noise on the standard streams, what the worker inherited, and a job that waits
// until it is ended from outside.
#include "common/files.h"
#include "worker/isolated_runner.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

using brelvo::json;
using brelvo::worker::ProgressFn;

namespace {

std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

const brelvo::worker::JobTable& jobs() {
  static const brelvo::worker::JobTable table = {
      {"progress",
       [](const json& kwargs, const ProgressFn& progress) {
         for (double f : kwargs.at("steps")) progress(f);
         return json{{"ok", true}};
       }},
      {"fail",
       [](const json& kwargs, const ProgressFn&) -> json {
         throw std::invalid_argument(kwargs.at("message").get<std::string>());
       }},
      {"inherited",
       [](const json&, const ProgressFn&) {
         json fds = json::array();
         for (const auto& entry : brelvo::fs::directory_iterator("/proc/self/fd")) {
           const std::string name = entry.path().filename().string();
           std::error_code ec;
           const auto target = brelvo::fs::read_symlink(entry.path(), ec).string();
           if (target.find("/proc/") == std::string::npos && target.find("/fd") == std::string::npos)
             fds.push_back(std::stoi(name));
         }
         rlimit core{};
         ::getrlimit(RLIMIT_CORE, &core);
         struct sigaction term {};
         ::sigaction(SIGTERM, nullptr, &term);
         return json{{"fds", fds},
                     {"nice", ::getpriority(PRIO_PROCESS, 0)},
                     {"core_limit", static_cast<long long>(core.rlim_cur)},
                     {"blocked", status_field("SigBlk")},
                     {"term_default", term.sa_handler == SIG_DFL}};
       }},
      {"noisy",
       [](const json&, const ProgressFn& progress) {
         for (int i = 0; i < 2000; ++i) {
           std::printf("library chatter %d\n", i);
           std::fprintf(stderr, "library warning %d\n", i);
           if (i % 500 == 0) progress(i / 2000.0);
         }
         std::fflush(stdout);
         return json{{"ok", true}, {"text", "two\nlines"}};
       }},
      {"crash",
       [](const json&, const ProgressFn&) -> json {
         std::fprintf(stderr, "loading the model\n");
         std::fflush(stderr);
         // Dies by the signal itself, as a crashing library does: a sanitizer's handler would
         // turn the crash into a report and an abort.
         std::signal(SIGSEGV, SIG_DFL);
         std::raise(SIGSEGV);
         return {};
       }},
      {"exit",
       [](const json& kwargs, const ProgressFn&) -> json {
         std::fprintf(stderr, "giving up quietly\n");
         std::fflush(stderr);
         ::_exit(kwargs.at("status").get<int>());
       }},
      // Writes its pid to `pid_file`, reports progress once, then waits to be ended.
      {"block",
       [](const json& kwargs, const ProgressFn& progress) -> json {
         const std::string path = kwargs.at("pid_file");
         brelvo::write_file_atomic(path, std::to_string(::getpid()));
         progress(0.25);
         for (;;) ::pause();
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = brelvo::worker::run_worker_if_marked(argc, argv, jobs()); rc >= 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
  }
  std::fprintf(stderr, "brelvo-test-worker only runs as a worker\n");
  return 2;
}

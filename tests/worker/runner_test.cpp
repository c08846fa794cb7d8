// The isolated job runner with real worker processes: messages in order, failures with their
// kind, workers that die or are killed, what a worker inherits, and that every way out of the
// wait leaves no worker behind.
#include "support/test_support.h"
#include "worker/isolated_runner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

namespace brelvo::worker {
namespace {

using testing::TempDir;

RunOptions test_program(WorkerSet* workers = nullptr) {
  RunOptions o;
  o.program = BRELVO_TEST_WORKER;
  o.workers = workers;
  return o;
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Starts the "block" job on another thread and waits until the worker has written its pid.
struct BlockedJob {
  TempDir dir;
  std::future<json> result;
  pid_t pid = -1;

  explicit BlockedJob(WorkerSet* workers, ProgressFn progress = {}) {
    const fs::path pid_file = dir / "pid";
    result = std::async(std::launch::async, [=] {
      return run_isolated("block", json{{"pid_file", pid_file.string()}}, progress, test_program(workers));
    });
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)));
    pid = std::stoi(testing::read_text(pid_file));
  }
};

std::string failure_of(std::future<json>& result) {
  try {
    result.get();
  } catch (const IsolatedJobError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(IsolatedRunner, ProgressArrivesInOrderThenTheResult) {
  std::vector<double> seen;
  const json result = run_isolated(
      "progress", json{{"steps", {0.1, 0.5, 0.9}}}, [&](double f) { seen.push_back(f); }, test_program());
  EXPECT_EQ(seen, (std::vector<double>{0.1, 0.5, 0.9}));
  EXPECT_EQ(result, (json{{"ok", true}}));
  // Without a callback the progress messages are passed over.
  EXPECT_EQ(run_isolated("progress", json{{"steps", {0.3}}}, {}, test_program()), (json{{"ok", true}}));
}

TEST(IsolatedRunner, JobFailureCarriesItsMessageOnly) {
  try {
    run_isolated("fail", json{{"message", "no files found for session '20250101-090000'"}}, {}, test_program());
    FAIL() << "no failure";
  } catch (const IsolatedJobError& e) {
    EXPECT_STREQ(e.what(), "no files found for session '20250101-090000'");
  }
  try {
    run_isolated("no-such-job", json::object(), {}, test_program());
    FAIL() << "no failure";
  } catch (const IsolatedJobError& e) {
    EXPECT_STREQ(e.what(), "no job function named no-such-job");
  }
}

TEST(IsolatedRunner, LibraryOutputOnTheStandardStreamsDoesNotDisturbTheMessages) {
  std::vector<double> seen;
  const json result = run_isolated(
      "noisy", json::object(), [&](double f) { seen.push_back(f); }, test_program());
  EXPECT_EQ(result, (json{{"ok", true}, {"text", "two\nlines"}}));
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
}

TEST(IsolatedRunner, WorkerEndingWithoutAResultNamesTheExitAndItsLastOutput) {
  struct Case {
    std::string job;
    json kwargs;
    std::string expected_start;
    std::string expected_output;
  };
  const std::vector<Case> cases = {
      {"crash", json::object(), "the worker was killed by signal 11 (SIGSEGV) without a result", "loading the model"},
      {"exit", json{{"status", 3}}, "the worker exited with status 3 without a result", "giving up quietly"},
  };
  for (const auto& c : cases) {
    try {
      run_isolated(c.job, c.kwargs, {}, test_program());
      ADD_FAILURE() << c.job << ": no failure";
    } catch (const IsolatedJobError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << text;
      EXPECT_NE(text.find(c.expected_output), std::string::npos) << text;
    }
  }
}

TEST(IsolatedRunner, WorkerInheritsOnlyItsPipesAnEmptyMaskAndItsLimits) {
  // What a server holds: a listening socket without close-on-exec and blocked stop signals.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  const json seen = run_isolated("inherited", json::object(), {}, test_program());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(listener);

  EXPECT_EQ(seen["fds"], (json{0, 1, 2, 3})) << seen.dump();
  EXPECT_EQ(seen["nice"], 10);
  EXPECT_EQ(seen["core_limit"], 0);
  EXPECT_EQ(seen["blocked"].get<std::string>().find_first_not_of("0\t "), std::string::npos) << seen["blocked"];
  EXPECT_EQ(seen["term_default"], true);
}

TEST(IsolatedRunner, KilledWorkerFailsTheJobNamingTheSignal) {
  WorkerSet workers;
  BlockedJob job(&workers);
  EXPECT_EQ(workers.pids(), std::set<pid_t>{job.pid});
  ::kill(job.pid, SIGKILL);
  EXPECT_EQ(failure_of(job.result).rfind("the worker was killed by signal 9 (SIGKILL) without a result", 0), 0u);
  EXPECT_TRUE(workers.pids().empty());
  EXPECT_FALSE(process_exists(job.pid));
}

TEST(IsolatedRunner, TerminatingAllWorkersEndsTheWaitsAndReapsThem) {
  WorkerSet workers;
  BlockedJob first(&workers), second(&workers);
  EXPECT_EQ(workers.pids().size(), 2u);
  workers.terminate_all();
  for (auto* job : {&first, &second}) {
    EXPECT_EQ(failure_of(job->result).rfind("the worker was killed by signal 15 (SIGTERM)", 0), 0u);
    EXPECT_FALSE(process_exists(job->pid));
  }
  EXPECT_TRUE(workers.pids().empty());
}

TEST(IsolatedRunner, ThrowingProgressCallbackEndsAndReapsTheWorker) {
  WorkerSet workers;
  BlockedJob job(&workers, [](double) { throw std::runtime_error("job table gone"); });
  try {
    job.result.get();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job table gone");
  }
  EXPECT_FALSE(process_exists(job.pid));
  EXPECT_TRUE(workers.pids().empty());
}

TEST(IsolatedRunner, UnmarkedStartTouchesNothing) {
  char prog[] = "prog";
  char arg[] = "--port";
  char* argv[] = {prog, arg, nullptr};
  EXPECT_EQ(run_worker_if_marked(2, argv, JobTable{}), -1);
  EXPECT_EQ(run_worker_if_marked(1, argv, JobTable{}), -1);
}

}  // namespace
}  // namespace brelvo::worker

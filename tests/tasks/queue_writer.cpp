// Child program of the crash-safety test: continues one fixed sequence of queue writes from
// wherever the file on disk stands, until it is killed. For k = 0, 1, 2, ...: import "task-k";
// when k is a multiple of 3, approve it.
#include "tasks/queue_store.h"

namespace {

std::string task_text(std::size_t k) {
  return "task-" + std::to_string(k);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  brelvo::QueueStore store(argv[1]);
  std::size_t k = store.size();
  // A run killed between the two writes of one step finishes that step first.
  if (k > 0 && (k - 1) % 3 == 0) {
    auto last = store.all().back();
    if (last.status == brelvo::TaskStatus::pending) store.set_status(last.id, brelvo::TaskStatus::approved);
  }
  for (;; ++k) {
    auto added =
        store.import_extraction(brelvo::json::array({brelvo::json{{"task", task_text(k)}}}), std::string("crash-test"));
    if (k % 3 == 0) store.set_status(added.at(0).id, brelvo::TaskStatus::approved);
  }
}

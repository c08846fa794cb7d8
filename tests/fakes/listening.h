// The fakes' start on loopback: a server is handed to the test only once its accept loop runs.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace brelvo::testing {

// Waits, however long a loaded machine takes, until `server` accepts: a stop() that came before
// its loop would be lost, and the join after it would hang.
inline void wait_until_listening(const httplib::Server& server) {
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace brelvo::testing

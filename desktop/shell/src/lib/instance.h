// One desktop program per user: an exclusive lock on `instance.lock` in the application-data
// folder, held for the life of the process, and a local socket in the user's runtime folder
// through which a second start asks the running one to show its window. Only peers of the same
// user are heard. The holder's methods are called from the main thread; the listener runs on its
// own thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace brelvo::shell {

namespace fs = std::filesystem;

class InstanceLock {
 public:
  // Takes the lock in `folder` (created when missing) without waiting; nullopt when another
  // process holds it. A folder where no lock file can be created yields a lock that holds
  // nothing, so that start-up still goes on. `socket` is where listen() will listen.
  static std::optional<InstanceLock> acquire(const fs::path& folder, const fs::path& socket);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();  // stops listening, removes the socket, releases the lock

  // Starts accepting show requests; `on_show` runs on the listener thread for each one.
  void listen(std::function<void()> on_show);
  // Stops accepting them and removes the socket; the lock stays held.
  void stop_listening();

 private:
  InstanceLock() = default;
  void stop();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  fs::path socket_path_;
  std::thread listener_;
};

// The socket of the instance whose application-data folder is `app_data`: `instance.sock` in the
// application identifier's folder of XDG_RUNTIME_DIR (created private when it listens), or in
// `app_data` when that variable is not set to an absolute folder.
fs::path instance_socket_path(const fs::path& app_data);

// Asks the instance listening on `socket` to show its window; retries until `patience` passed
// while it is still starting. True when it acknowledged.
bool ask_running_instance_to_show(const fs::path& socket, std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace brelvo::shell

// Hooks that only tests switch on, through the environment.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace brelvo {

// The gate of BRELVO_TEST_QUEUE_SAVE_GATE: a save that finds a FIFO at `path` prints
// "[backend] queue save waiting on {path}" and waits until a writer has opened the FIFO and
// closed it again; without a FIFO there, a save goes straight on.
std::function<void()> fifo_gate(std::filesystem::path path);

// The log of BRELVO_TEST_REQUEST_LOG: one line "{method} {path}" (path without its query)
// appended to `path` as each request reaches the router, so a test can count what reached the
// backend. Throws std::runtime_error when the file cannot be opened.
std::function<void(const std::string& method, const std::string& path)> request_log(const std::filesystem::path& path);

}  // namespace brelvo

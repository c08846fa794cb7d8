// Hooks that only tests switch on, through the environment.
#pragma once

#include <filesystem>
#include <functional>

namespace brelvo {

// The gate of BRELVO_TEST_QUEUE_SAVE_GATE: a save that finds a FIFO at `path` prints
// "[backend] queue save waiting on {path}" and waits until a writer has opened the FIFO and
// closed it again; without a FIFO there, a save goes straight on.
std::function<void()> fifo_gate(std::filesystem::path path);

}  // namespace brelvo

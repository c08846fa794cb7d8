// Small helpers shared by the recorder's parts and its hub. Safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace brelvo::recording {

// The key of a source in per-source maps: its label, or "" for a microphone-only recording.
std::string label_key(const std::optional<std::string>& label);
// strftime of the local time of `epoch` seconds.
std::string local_time_text(double epoch, const char* format);
double round_to(double value, int decimals);
// Writes "[recorder] " + text as one line on standard error.
void recorder_log(const std::string& text);

}  // namespace brelvo::recording

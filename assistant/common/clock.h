// Time stamps in the forms the system writes: UTC with milliseconds for diagnostics lines, local
// wall-clock time without zone for manifests and the audit trail. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brelvo {

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; milliseconds truncated, never rounded.
std::string utc_now_iso();
std::string utc_iso(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD" of the UTC day of `t`.
std::string utc_date(std::chrono::system_clock::time_point t);

// Local "YYYY-MM-DDTHH:MM:SS" (no zone).
std::string local_iso_now();
std::string local_iso(std::chrono::system_clock::time_point t);

// strftime of local time with `format`.
std::string local_format(std::chrono::system_clock::time_point t, const char* format);

// strftime of UTC time with `format`, at the whole second at or below `epoch` (seconds since the
// epoch); empty when that second has no calendar date.
std::string utc_format(double epoch, const char* format);

// Seconds since the epoch as a double.
double epoch_seconds_now();

// Whole milliseconds (rounded) from `start` to now on the steady clock, for timings in logs.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace brelvo

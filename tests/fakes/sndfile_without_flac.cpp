// Preloaded (LD_PRELOAD) in front of libsndfile: answers every format check as a libsndfile
// built without FLAC does, so a real process meets the missing codec.
#include <sndfile.h>

extern "C" int sf_format_check(const SF_INFO*) {
  return 0;
}

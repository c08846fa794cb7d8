// Installs a scripted Whisper model into a model-hub cache, for tests outside C++ (the interface's
// browser tests): brelvo-scripted-whisper HF_HOME MODEL SCRIPT.
#include "fakes/scripted_whisper_model.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HF_HOME MODEL SCRIPT\n", argv[0]);
    return 2;
  }
  try {
    brelvo::testing::install_scripted_whisper_model(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

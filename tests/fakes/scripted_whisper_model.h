// A stand-in for real Whisper weights in tests and benchmarks: writes a valid ggml Whisper
// model that decodes a chosen token script whatever the audio, optionally with a chosen
// no-speech probability. At the test dimensions the file is a few MB and takes milliseconds;
// at the real tiny/base/small dimensions it has the real size and compute cost.
//
// How it works: every layer is zero (layer norms 1), so each decoder position sees only its own
// positional embedding, 100 * e_p; the final norm (weight 3) turns that into a sharp one-hot,
// and the tied token embedding row of the token scripted for position p holds a 1 at p. The
// prompt length (the initial prompt tokenized by whisper.cpp itself against the file's own
// vocabulary) fixes where the script starts. The no-speech probability is read at the start-of-
// transcript position, so weight on the no-speech row there sets it.
//
// Scripts read like whisper.cpp's special-token output:
//   "<|0.00|> Hello world.<|1.50|>"  or  "<|0.00|> One.<|1.00|><|1.00|> Two.<|2.00|>"
// Texts between timestamps are split into word tokens (blanks stay with the next word). The
// script must start with a timestamp of at most 1.00 and end with one; give audio no longer
// than the last timestamp, or whisper.cpp goes on to decode the rest with another window.
// Functions are safe from any thread.
#pragma once

#include "common/files.h"

#include <string>
#include <vector>

namespace brelvo::testing {

struct WhisperDims {
  int n_vocab = 51864;  // English-only vocabulary
  int n_audio_ctx = 1500;
  int n_audio_state = 64;
  int n_audio_head = 2;
  int n_audio_layer = 1;
  int n_text_ctx = 448;
  int n_text_state = 64;  // also the longest prompt + script, in tokens
  int n_text_head = 2;
  int n_text_layer = 1;
  int n_mels = 80;

  // The small default above.
  static WhisperDims scripted() { return {}; }
  // The real model sizes (English-only), for speed measurements.
  static WhisperDims tiny() { return {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80}; }
  static WhisperDims base() { return {51864, 1500, 512, 8, 6, 448, 512, 8, 6, 80}; }
  static WhisperDims small() { return {51864, 1500, 768, 12, 12, 448, 768, 12, 12, 80}; }
};

struct ScriptedModelOptions {
  WhisperDims dims = WhisperDims::scripted();
  // The prompt the engine under test decodes with (its length places the script).
  std::string initial_prompt;
  bool use_default_prompt = true;  // true: the engine's INITIAL_PROMPT, ignoring `initial_prompt`
  // No-speech probability the decode reports (within about 0.001); 0 puts no weight there.
  double no_speech_prob = 0.0;
  // Matrices in whisper.cpp's 8-bit q8_0 blocks, as its quantizer writes them (convolutions stay
  // F16); the no-speech probability then holds within about 0.003.
  bool q8_0 = false;
};

// Writes the model for `script` to `path`. Throws std::invalid_argument for a malformed script or
// one that does not fit the dimensions, FileError when the file cannot be written.
void write_scripted_whisper_model(const fs::path& path, const std::string& script,
                                  const ScriptedModelOptions& options = {});

// Writes the model for `script` into the model-hub cache under `hf_home` (the value for HF_HOME)
// as the Whisper model `model` (a catalogue name or "owner/repo"), in the layout a download
// leaves: blob, snapshot link, refs/main. Returns the snapshot path.
fs::path install_scripted_whisper_model(const fs::path& hf_home, const std::string& model, const std::string& script,
                                        const ScriptedModelOptions& options = {});

// `seconds` of quiet noise-free audio at 16 kHz (the scripted model ignores what it hears).
std::vector<float> scripted_audio(double seconds);

}  // namespace brelvo::testing

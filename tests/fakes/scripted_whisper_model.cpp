/*
 * Writes a ggml Whisper model file whose weights are computed so that decoding yields a given
 * token script, and can place that file in a model-hub cache. The vocabulary comes first, filled
 * from the prompt and then the script, because its ids, the start position of the script and the
 * file header depend on it. From the start position and the tokens follow the two decoder tables
 * and the no-speech weights; the other tensors are zeros or constants. Everything goes through one
 * Writer in file order, so the sequence of calls is the file layout. Installing stages the file
 * among the blobs, names it by its hash, links a snapshot to it and writes the ref last.
 */
#include "fakes/scripted_whisper_model.h"

#include "common/ids.h"
#include "transcription/hub_cache.h"
#include "transcription/model_catalogue.h"
#include "transcription/transcriber.h"
#include "transcription/whisper_transcriber.h"

#include "ggml.h"
#include "whisper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace brelvo::testing {

namespace {

// Special ids of the English-only vocabulary.
constexpr int TOKEN_EOT = 50256;
constexpr int TOKEN_SOT = 50257;
constexpr int TOKEN_NOSP = 50361;
constexpr int TOKEN_BEG = 50363;
constexpr float LN_EPS = 1e-5f;
// This scale and FINAL_NORM_WEIGHT go both into the file and into solve_no_speech. Writing a
// literal in one of the two places would shift the no-speech probability away from the one asked
// for.
constexpr float POSITION_SCALE = 100.0f;
constexpr float FINAL_NORM_WEIGHT = 3.0f;

// Texts of the ordinary tokens, where a text's index is its id. The 256 single bytes take ids 0 to
// 255, so the first longer piece gets 256.
class Vocab {
 public:
  Vocab() {
    // every single byte, so no text is ever unknown to the tokenizer
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
  }
  // Adding a text twice returns its first id, which lets prompt and script share words. Ids must
  // stay below TOKEN_EOT, since the special ids start there.
  int add(const std::string& text) {
    auto it = ids_.find(text);
    if (it != ids_.end()) return it->second;
    const int id = static_cast<int>(texts_.size());
    if (id >= TOKEN_EOT) throw std::invalid_argument("scripted vocabulary is full");
    texts_.push_back(text);
    ids_[text] = id;
    return id;
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::map<std::string, int> ids_;
};

// Word pieces the way the tokenizer splits words: blanks stay with the word that follows.
std::vector<std::string> word_pieces(const std::string& text) {
  // " Hello world." gives " Hello" and " world."; blanks at the very end form a piece of their
  // own. Joined together, the pieces are the input again.
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] == ' ') ++i;
    while (i < text.size() && text[i] != ' ') ++i;
    pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// Pieces of a prompt as whisper.cpp's tokenizer splits it (an optional blank, then a run of
// letters, of digits or of other marks), so that each becomes one token of the vocabulary.
std::vector<std::string> prompt_pieces(const std::string& text) {
  auto kind = [](char c) {
    // The character tests are undefined for negative values, which a plain char can hold for bytes
    // above 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return 1;
    if (std::isdigit(u)) return 2;
    return std::isspace(u) ? 0 : 3;
  };
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // The blank joins the next piece only when something other than white space follows. So "a b"
    // gives "a" and " b", while "a  b" gives "a", the two blanks, and "b".
    if (text[i] == ' ' && i + 1 < text.size() && kind(text[i + 1]) != 0) ++i;
    const int k = kind(text[i]);
    while (i < text.size() && kind(text[i]) == k) ++i;
    pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// One step of the script. Its index in the token list, added to the start position, is the decoder
// position that emits it. An empty text is also how parse_script tells timestamps from words.
struct ScriptToken {
  int id;
  std::string text;  // empty for timestamps
};

// Turns a script into the ids to emit, adding its words to the vocabulary on the way, and closes
// the list with TOKEN_EOT. "<|0.00|> Hello world.<|1.50|>" becomes five tokens: 50363, the two
// words, 50438 and 50256.
std::vector<ScriptToken> parse_script(const std::string& script, Vocab& vocab) {
  std::vector<ScriptToken> tokens;
  size_t i = 0;
  while (i < script.size()) {
    if (script.compare(i, 2, "<|") == 0) {
      const size_t end = script.find("|>", i);
      if (end == std::string::npos) throw std::invalid_argument("unclosed timestamp in script");
      const std::string number = script.substr(i + 2, end - i - 2);
      char* rest = nullptr;
      const double seconds = std::strtod(number.c_str(), &rest);
      if (number.empty() || *rest || seconds < 0 || seconds > 30.0) {
        throw std::invalid_argument("bad timestamp <|" + number + "|>");
      }
      // Timestamps count in steps of 0.02 s from TOKEN_BEG: 1.50 is step 75, and the upper bound
      // 30.0 is step 1500, id 51863, the last one in a vocabulary of 51864. Rounding is needed
      // because the quotient may fall just below a whole number.
      tokens.push_back({TOKEN_BEG + static_cast<int>(std::lround(seconds / 0.02)), ""});
      i = end + 2;
      continue;
    }
    size_t next = script.find("<|", i);
    if (next == std::string::npos) next = script.size();
    for (const auto& piece : word_pieces(script.substr(i, next - i))) tokens.push_back({vocab.add(piece), piece});
    i = next;
  }
  if (tokens.empty() || !tokens.front().text.empty() || !tokens.back().text.empty()) {
    throw std::invalid_argument("a script starts and ends with a timestamp");
  }
  // Fifty steps of 0.02 s make 1.00.
  if (tokens.front().id > TOKEN_BEG + 50) throw std::invalid_argument("the first timestamp must be at most 1.00");
  int last_ts = TOKEN_BEG;
  for (const auto& token : tokens) {
    if (!token.text.empty()) continue;
    // Equal neighbours pass, since one segment may end where the next begins, as in
    // "<|1.00|><|1.00|>".
    if (token.id < last_ts) throw std::invalid_argument("timestamps must not go back");
    last_ts = token.id;
  }
  tokens.push_back({TOKEN_EOT, ""});
  return tokens;
}

// Puts raw values into the stream in the machine's own byte order, without padding. It reports no
// errors itself: a failed write stays recorded in the stream, which write_scripted_whisper_model
// tests once after its last flush.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}
  void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void u32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(const void* data, size_t n) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  }
  void zeros(size_t n) {
    static const std::vector<char> block(1 << 16, 0);
    // Large tensors go out in blocks of 65536 bytes instead of one allocation of their full size:
    // 150000 bytes are written as 65536, 65536 and 18928.
    while (n > 0) {
      const size_t k = std::min(n, block.size());
      bytes(block.data(), k);
      n -= k;
    }
  }

 private:
  std::ostream& out_;
};

// ggml's type ids as written in the file.
constexpr int TYPE_F32 = 0;
constexpr int TYPE_F16 = 1;
constexpr int TYPE_Q8_0 = 8;
// The file's weight type: F16, or q8_0 (7) with ggml's quantization version.
constexpr int FTYPE_F16 = 1;
// The thousands carry the quantization version and the remainder the weight type.
constexpr int FTYPE_Q8_0 = 7 + 1000 * GGML_QNT_VERSION;

// A q8_0 block packs 32 values into 34 bytes, a 2-byte scale and 32 signed bytes, so 64 values
// take 68. The division drops a remainder, hence the rule that the state size is a multiple of 32.
size_t stored_bytes(size_t n, int type) {
  if (type == TYPE_Q8_0) return n / 32 * 34;
  return n * (type == TYPE_F16 ? 2 : 4);
}

// Writes all that precedes the tensors: magic, dimensions, weight type, mel filters and
// vocabulary. The reader takes these by position, so their order is fixed.
void write_header(Writer& w, const WhisperDims& d, const Vocab& vocab, bool q8_0 = false) {
  w.u32(GGML_FILE_MAGIC);
  for (int v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels}) {
    w.i32(v);
  }
  w.i32(q8_0 ? FTYPE_Q8_0 : FTYPE_F16);
  const int n_fft = 201;
  w.i32(d.n_mels);
  w.i32(n_fft);
  // The filters can be zeros because the output does not depend on the audio.
  w.zeros(sizeof(float) * static_cast<size_t>(d.n_mels) * n_fft);
  // Texts go out in id order with a length before each, and a reader gets the ids back by
  // counting. The special tokens have no text here, so this count is smaller than n_vocab.
  w.i32(static_cast<int32_t>(vocab.texts().size()));
  for (const auto& text : vocab.texts()) {
    w.u32(static_cast<uint32_t>(text.size()));
    w.bytes(text.data(), text.size());
  }
}

// The start-of-transcript position: [prev, prompt..., sot] when the prompt has tokens, else
// [sot]. Counted by whisper.cpp's own tokenizer on a weightless copy of the vocabulary.
int sot_position(const Vocab& vocab, const std::string& prompt, const WhisperDims& dims) {
  if (prompt.empty()) return 0;
  std::ostringstream buffer;
  Writer w(buffer);
  // Only the vocabulary matters for counting tokens, so the small dimensions do even when the real
  // file is large.
  write_header(w, WhisperDims::scripted(), vocab);
  std::string bytes = buffer.str();
  transcription::ensure_whisper_library();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
  if (!ctx) throw std::runtime_error("whisper.cpp refused the scripted vocabulary");
  // A token covers at least one byte of the prompt, so this room is enough.
  std::vector<whisper_token> ids(prompt.size() + 8);
  const int n = whisper_tokenize(ctx, prompt.c_str(), ids.data(), static_cast<int>(ids.size()));
  // Follows the limit on prompt tokens in decoding, so it takes the dimensions of the real file: a
  // text context of 448 leaves 224 - 1 = 223 tokens.
  const int max_prompt = std::min(16384, dims.n_text_ctx / 2) - 1;
  whisper_free(ctx);
  const int used = std::min(n, max_prompt);
  // The token before the prompt takes position 0, so ten prompt tokens fill 1 to 10 and the script
  // starts at 11. A failed or empty tokenization gives 0, as with no prompt.
  return used > 0 ? used + 1 : 0;
}

// Rounds to what survives storage in F16, so the solver works with the values the decoder will
// see.
float f16(float v) {
  return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
}

struct NoSpeechWeights {
  float at_sot = 0.0f;     // weight at the sot position's own dimension
  float elsewhere = 0.0f;  // fine correction on another dimension
  int other_dim = 0;
};

// Solves for the no-speech row so that softmax of the logits at the sot position gives `p` to
// nearly F16 precision, reproducing what the decoder computes (norm, F16 activations, tied
// embedding).
NoSpeechWeights solve_no_speech(double p, int sot, const std::vector<ScriptToken>& tokens, const WhisperDims& d) {
  NoSpeechWeights weights;
  // Zero weights leave the no-speech row at logit 0, like any token the script does not use. A
  // probability of 1 would need an infinite logit, so the next line lowers it.
  if (p <= 0.0) return weights;
  if (p >= 1.0) p = 0.9999;
  const int n = d.n_text_state;
  // The layer norm is applied by hand to a vector with one entry of 100 and zeros elsewhere. With
  // 64 dimensions the mean is 1.5625 and the deviation about 12.40, so after the weight of 3 the
  // hot entry is about 23.81 and each cold one about -0.378.
  const double mean = POSITION_SCALE / n;
  const double var = ((POSITION_SCALE - mean) * (POSITION_SCALE - mean) + (n - 1) * mean * mean) / n;
  const double sd = std::sqrt(var + LN_EPS);
  const float y_hot = f16(static_cast<float>(FINAL_NORM_WEIGHT * (POSITION_SCALE - mean) / sd));
  const float y_cold = f16(static_cast<float>(FINAL_NORM_WEIGHT * (-mean) / sd));

  std::map<int, std::vector<int>> rows;  // token -> positions holding a 1
  for (size_t i = 0; i < tokens.size(); ++i) rows[tokens[i].id].push_back(sot + static_cast<int>(i));
  // The 1 taken off is the no-speech row itself, whose exponential is what is being solved for.
  double rest = static_cast<double>(d.n_vocab - 1 - static_cast<int>(rows.size()));  // zero rows: e^0 each
  for (const auto& [id, positions] : rows) {
    double logit = 0.0;
    for (int pos : positions) logit += pos == sot ? y_hot : y_cold;
    rest += std::exp(logit);
  }
  // Inverts p = e^x / (e^x + rest). For p = 0.5 the target is ln(rest), and as the first scripted
  // token alone adds about e^23.81, the main weight comes out near 1.
  const double target = std::log(p / (1.0 - p) * rest);
  // Must differ from the start position's own dimension: the embedding row is filled by
  // assignment, so a second weight on the same dimension would replace the first.
  weights.other_dim = sot == n - 1 ? 0 : n - 1;
  weights.at_sot = f16(static_cast<float>(target / y_hot));
  // Makes up for what rounding took from the main weight. The cold activation is some sixty times
  // smaller, so a rounding step here moves the logit far less.
  weights.elsewhere = f16(static_cast<float>((target - weights.at_sot * y_hot) / y_cold));
  return weights;
}

// The data must follow at once and have exactly the size that shape and type imply; a byte more or
// less would make the reader misread the next header.
void tensor_header(Writer& w, const std::string& name, const std::vector<int>& ne, int type) {
  w.i32(static_cast<int32_t>(ne.size()));
  w.i32(static_cast<int32_t>(name.size()));
  w.i32(type);
  for (int v : ne) w.i32(v);
  w.bytes(name.data(), name.size());
}

size_t count(const std::vector<int>& ne) {
  size_t n = 1;
  for (int v : ne) n *= static_cast<size_t>(v);
  return n;
}

// A tensor of zeros, or of ones for layer-norm weights; convolutions are F16, other matrices
// F16 or q8_0 (zero blocks are zero bytes either way).
void plain_tensor(Writer& w, const std::string& name, const std::vector<int>& ne, bool q8_0) {
  // The name decides as well as the shape: a convolution bias of shape {1, s} has two dimensions
  // but stays F32, and so does the positional embedding.
  const bool is_weight = name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
  int type = TYPE_F32;
  if (is_weight && ne.size() == 2) type = q8_0 ? TYPE_Q8_0 : TYPE_F16;
  if (is_weight && ne.size() > 2) type = TYPE_F16;
  tensor_header(w, name, ne, type);
  const size_t n = count(ne);
  if (is_weight && ne.size() == 1) {
    const std::vector<float> ones(n, 1.0f);
    w.bytes(ones.data(), n * sizeof(float));
  } else {
    w.zeros(stored_bytes(n, type));
  }
}

// Serves self-attention and cross-attention alike. Whisper's key projection has no bias, so none
// is written.
void attention(Writer& w, const std::string& prefix, int s, bool q8) {
  plain_tensor(w, prefix + ".query.weight", {s, s}, q8);
  plain_tensor(w, prefix + ".query.bias", {s}, q8);
  plain_tensor(w, prefix + ".key.weight", {s, s}, q8);
  plain_tensor(w, prefix + ".value.weight", {s, s}, q8);
  plain_tensor(w, prefix + ".value.bias", {s}, q8);
  plain_tensor(w, prefix + ".out.weight", {s, s}, q8);
  plain_tensor(w, prefix + ".out.bias", {s}, q8);
}

void block_common(Writer& w, const std::string& prefix, int s, bool q8) {
  plain_tensor(w, prefix + ".mlp_ln.weight", {s}, q8);
  plain_tensor(w, prefix + ".mlp_ln.bias", {s}, q8);
  plain_tensor(w, prefix + ".mlp.0.weight", {s, 4 * s}, q8);
  plain_tensor(w, prefix + ".mlp.0.bias", {4 * s}, q8);
  plain_tensor(w, prefix + ".mlp.2.weight", {4 * s, s}, q8);
  plain_tensor(w, prefix + ".mlp.2.bias", {s}, q8);
  plain_tensor(w, prefix + ".attn_ln.weight", {s}, q8);
  plain_tensor(w, prefix + ".attn_ln.bias", {s}, q8);
  attention(w, prefix + ".attn", s, q8);
}

}  // namespace

void write_scripted_whisper_model(const fs::path& path, const std::string& script,
                                  const ScriptedModelOptions& options) {
  const WhisperDims& d = options.dims;
  // A single size `s` shapes the tensors of both halves below.
  if (d.n_audio_state != d.n_text_state) throw std::invalid_argument("audio and text state must match");
  const std::string prompt = options.use_default_prompt ? transcription::INITIAL_PROMPT : options.initial_prompt;

  Vocab vocab;
  // whisper.cpp looks the blank up by text when it suppresses blanks at the start
  vocab.add(" ");
  for (const auto& piece : prompt_pieces(prompt)) vocab.add(piece);
  const std::vector<ScriptToken> tokens = parse_script(script, vocab);
  // Has to wait until the script's words are in, so that the prompt is counted against the very
  // vocabulary the file will hold.
  const int sot = sot_position(vocab, prompt, d);
  const int last = sot + static_cast<int>(tokens.size()) - 1;
  // Each position up to `last` needs a dimension of its own to be hot in, and this check also
  // keeps the row index below in bounds. Five tokens after a ten-token prompt start at 11, end at
  // 15 and need 16 positions.
  if (last >= d.n_text_state || last >= d.n_text_ctx) {
    throw std::invalid_argument("script too long for the model: needs " + std::to_string(last + 1) + " positions");
  }
  const NoSpeechWeights no_speech = solve_no_speech(options.no_speech_prob, sot, tokens, d);

  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw FileError("cannot write " + path.string());
  std::vector<char> stream_buffer(1 << 20);
  file.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
  Writer w(file);
  const bool q8 = options.q8_0;
  if (q8 && d.n_text_state % 32 != 0) throw std::invalid_argument("q8_0 needs a state size divisible by 32");
  write_header(w, d, vocab, q8);

  const int s = d.n_audio_state;
  plain_tensor(w, "encoder.positional_embedding", {s, d.n_audio_ctx}, q8);
  plain_tensor(w, "encoder.conv1.weight", {3, d.n_mels, s}, q8);
  plain_tensor(w, "encoder.conv1.bias", {1, s}, q8);
  plain_tensor(w, "encoder.conv2.weight", {3, s, s}, q8);
  plain_tensor(w, "encoder.conv2.bias", {1, s}, q8);
  plain_tensor(w, "encoder.ln_post.weight", {s}, q8);
  plain_tensor(w, "encoder.ln_post.bias", {s}, q8);
  for (int i = 0; i < d.n_audio_layer; ++i) block_common(w, "encoder.blocks." + std::to_string(i), s, q8);

  // decoder.positional_embedding: row p = 100 * e_p for the script's positions
  tensor_header(w, "decoder.positional_embedding", {s, d.n_text_ctx}, TYPE_F32);
  {
    std::vector<float> row(static_cast<size_t>(s));
    for (int p = 0; p < d.n_text_ctx; ++p) {
      std::fill(row.begin(), row.end(), 0.0f);
      if (p >= sot && p <= last) row[static_cast<size_t>(p)] = POSITION_SCALE;
      w.bytes(row.data(), row.size() * sizeof(float));
    }
  }
  // decoder.token_embedding.weight: row t holds a 1 at each position scripted to emit t
  tensor_header(w, "decoder.token_embedding.weight", {s, d.n_vocab}, q8 ? TYPE_Q8_0 : TYPE_F16);
  {
    std::map<int, std::vector<std::pair<int, float>>> rows;
    // A token scripted at several positions collects a 1 for each in the same row, as a repeated
    // timestamp does.
    for (size_t i = 0; i < tokens.size(); ++i) rows[tokens[i].id].push_back({sot + static_cast<int>(i), 1.0f});
    if (options.no_speech_prob > 0.0) {
      rows[TOKEN_NOSP].push_back({sot, no_speech.at_sot});
      rows[TOKEN_NOSP].push_back({no_speech.other_dim, no_speech.elsewhere});
    }
    if (rows.count(TOKEN_SOT)) throw std::invalid_argument("the script cannot emit the start token");
    std::vector<ggml_fp16_t> row(static_cast<size_t>(s));
    std::vector<float> wide(static_cast<size_t>(s));
    std::vector<char> blocks(stored_bytes(static_cast<size_t>(s), TYPE_Q8_0));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int t = 0; t < d.n_vocab; ++t) {
      auto it = rows.find(t);
      if (it == rows.end()) {
        w.zeros(stored_bytes(row.size(), q8 ? TYPE_Q8_0 : TYPE_F16));
        continue;
      }
      if (q8) {
        std::fill(wide.begin(), wide.end(), 0.0f);
        for (const auto& [dim, value] : it->second) wide[static_cast<size_t>(dim)] = value;
        // Quantizes one row at a time, which works because a row is a whole number of blocks. Each
        // block has its own scale: with 64 dimensions and the start at 0, the fine no-speech
        // weight at 63 lies in the second block and is not rounded by the scale of the main one.
        ggml_quantize_chunk(GGML_TYPE_Q8_0, wide.data(), blocks.data(), 0, 1, s, nullptr);
        w.bytes(blocks.data(), blocks.size());
        continue;
      }
      std::fill(row.begin(), row.end(), zero);
      for (const auto& [dim, value] : it->second) row[static_cast<size_t>(dim)] = ggml_fp32_to_fp16(value);
      w.bytes(row.data(), row.size() * sizeof(ggml_fp16_t));
    }
  }
  tensor_header(w, "decoder.ln.weight", {s}, false);
  {
    const std::vector<float> weight(static_cast<size_t>(s), FINAL_NORM_WEIGHT);
    w.bytes(weight.data(), weight.size() * sizeof(float));
  }
  plain_tensor(w, "decoder.ln.bias", {s}, q8);
  for (int i = 0; i < d.n_text_layer; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i);
    block_common(w, prefix, s, q8);
    plain_tensor(w, prefix + ".cross_attn_ln.weight", {s}, q8);
    plain_tensor(w, prefix + ".cross_attn_ln.bias", {s}, q8);
    attention(w, prefix + ".cross_attn", s, q8);
  }
  file.flush();
  if (!file) throw FileError("cannot write " + path.string());
}

fs::path install_scripted_whisper_model(const fs::path& hf_home, const std::string& model, const std::string& script,
                                        const ScriptedModelOptions& options) {
  const auto spec = transcription::resolve_whisper_model(model);
  if (!spec) throw std::invalid_argument("not a Whisper model id: " + model);
  const fs::path repo_dir = hf_home / "hub" / transcription::repo_folder_name(spec->repo);
  // Staging inside the blobs folder keeps the rename below within one directory, and writing the
  // model creates that folder.
  const fs::path staged = repo_dir / "blobs" / "scripted.tmp";
  write_scripted_whisper_model(staged, script, options);
  const std::string etag = sha256_hex(read_file(staged).value_or(""));
  // Depends on model and script only, so installing the same pair again meets the earlier link. It
  // is removed first because creating a symlink fails on an existing name.
  const std::string commit = sha256_prefix("scripted " + model + " " + script, 40);
  fs::rename(staged, repo_dir / "blobs" / etag);
  const fs::path link = repo_dir / "snapshots" / commit / spec->file;
  fs::create_directories(link.parent_path());
  std::error_code ec;
  fs::remove(link, ec);
  // The target is relative to the snapshot's own folder, two levels below the repository folder,
  // so it holds for a file directly in that folder and survives moving the whole cache.
  fs::create_symlink("../../blobs/" + etag, link);
  // Written last, so the ref names a snapshot that is already in place.
  write_file_atomic(repo_dir / "refs" / "main", commit);
  return link;
}

std::vector<float> scripted_audio(double seconds) {
  return std::vector<float>(static_cast<size_t>(std::lround(seconds * transcription::SAMPLE_RATE)), 0.0f);
}

}  // namespace brelvo::testing

/*
 * Builds a provider from the language-model settings and supplies the pure text helpers used
 * around a call. Configuration problems are thrown as ProviderError while the provider is being
 * chosen, before a provider object is returned. The failure classifiers match fixed phrases in a
 * lower-cased copy of the message, so they depend on servers' wording. The splitter works on code
 * points for distances and on bytes for searching, and code_point_starts ties the two together.
 * Nothing here keeps state between calls.
 */
#include "llm/provider.h"

#include "common/text.h"
#include "llm/anthropic_provider.h"
#include "llm/openai_provider.h"

#include <array>
#include <cctype>
#include <cstdlib>

namespace brelvo {

LLMProvider::LLMProvider(std::string name, std::string model) : name_(std::move(name)), model_(std::move(model)) {
  // Tests the member, because the parameter has already been moved from.
  if (model_.empty()) throw ProviderError("a model name is required");
}

std::unique_ptr<LLMProvider> build_provider(const LLMConfig& config, SecretReader* secrets,
                                            std::optional<std::chrono::milliseconds> completion_total,
                                            CallPacing pacing) {
  // Resolve against the normalised id, so " Ollama " finds the managed engine and its key too.
  LLMConfig normalised = config;
  normalised.provider = ascii_lower(trim(config.provider));
  const std::string& id = normalised.provider;

  if (id == "anthropic") {
    AnthropicProvider::Options options;
    // A variable that is set but empty counts as unset, so the provider's own default base URL
    // stays.
    const char* base = std::getenv("ANTHROPIC_BASE_URL");
    if (base && *base) options.base_url = std::string(base);
    if (completion_total) options.completion_timeouts.total = *completion_total;
    options.pacing = std::move(pacing);
    return std::make_unique<AnthropicProvider>(config.model, normalised.resolve_api_key(secrets), options);
  }
  if (id == "openai" || id == "ollama" || id == "openai_compatible") {
    std::optional<std::string> resolved = normalised.resolve_base_url();
    // A blank URL counts as absent, so the choices below fall back or throw instead of passing on
    // whitespace.
    if (resolved && trim(*resolved).empty()) resolved.reset();
    std::optional<std::string> base_url;
    // A managed engine without a published address must fail here: falling through to the fixed
    // local port could reach a different server. For "openai" without a URL, base_url stays empty.
    if (id == "ollama" && config.managed_local) {
      if (!resolved) throw ProviderError("the built-in local engine isn't running yet — start it and try again");
      base_url = resolved;
    } else if (resolved) {
      base_url = trim(*resolved);
    } else if (id == "ollama") {
      base_url = "http://127.0.0.1:11434/v1";
    } else if (id == "openai_compatible") {
      throw ProviderError("provider 'openai_compatible' requires a base_url in config");
    }
    std::optional<std::string> key = normalised.resolve_api_key(secrets);
    // Local and compatible servers may run without a key, so they get a filler. A missing "openai"
    // key stays absent and is left to the provider class.
    if (!key && id != "openai") key = "not-needed";
    // Negative lengths become 0.
    std::int64_t num_ctx = std::max<std::int64_t>(config.engine_context_length, 0);
    OpenAICompatibleProvider::Options options;
    options.api_key = key;
    options.base_url = base_url;
    options.provider_label = id;
    options.num_ctx = num_ctx;
    if (completion_total) options.completion_timeouts.total = *completion_total;
    options.pacing = std::move(pacing);
    return std::make_unique<OpenAICompatibleProvider>(config.model, options);
  }
  throw ProviderError(unknown_provider_message(id));
}

// Compares exactly, so the id must be normalised first. A new provider id has to be added here, in
// build_provider and in the message below.
bool is_known_provider(std::string_view id) {
  return id == "anthropic" || id == "openai" || id == "ollama" || id == "openai_compatible";
}

std::string unknown_provider_message(const std::string& id) {
  return "unknown provider '" + id + "'. Expected one of: anthropic, openai, ollama, openai_compatible.";
}

namespace {

// Byte offsets where each code point starts (continuation bytes start none), plus the end.
std::vector<size_t> code_point_starts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // Text made only of continuation bytes would otherwise have no start; it counts as one code
  // point.
  if (starts.empty() && !text.empty()) starts.push_back(0);
  starts.push_back(text.size());
  return starts;
}

// Joins the half-open range [from, to) without a trailing break, which is why the break between
// two halves disappears.
std::string join_lines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> halve_text(std::string_view text) {
  std::vector<size_t> starts = code_point_starts(text);
  const size_t length = starts.size() - 1;  // code points
  if (length < 2) return std::nullopt;

  std::vector<std::string_view> lines;
  size_t begin = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  if (lines.size() >= 2) {
    // Rounds down, so with three lines the first part gets one and the second gets two.
    size_t half = lines.size() / 2;
    return std::make_pair(join_lines(lines, 0, half), join_lines(lines, half, lines.size()));
  }

  // Separators are ASCII, so byte searches work; distances and the middle count code points.
  auto cp_index = [&](size_t byte) {
    return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
  };
  const size_t mid = length / 2;
  const size_t mid_byte = starts[mid];
  static constexpr std::array<std::string_view, 6> kSeparators = {". ", "? ", "! ", "; ", ", ", " "};
  // Order is priority: a sentence end anywhere beats a comma or space nearer the middle.
  for (std::string_view sep : kSeparators) {
    std::optional<size_t> before, after;  // byte offsets of the separator's start
    // The guard keeps the unsigned subtraction from wrapping; the bound makes the match end at or
    // before the middle.
    if (mid_byte >= sep.size()) {
      size_t p = text.rfind(sep, mid_byte - sep.size());
      if (p != std::string_view::npos) before = p;
    }
    if (size_t p = text.find(sep, mid_byte); p != std::string_view::npos) after = p;
    std::optional<size_t> pick;
    if (before && after) {
      // A tie goes to the earlier one. In "aa, bb, cc" the middle is 5 and the commas sit at 2 and
      // 6, so the later wins and the parts are "aa, bb, " and "cc".
      pick = (mid - cp_index(*before) <= cp_index(*after) - mid) ? before : after;
    } else {
      pick = before ? before : after;
    }
    if (!pick) continue;
    size_t cut = *pick + sep.size();
    // A separator closing the text would leave an empty second part, so the next kind is tried.
    if (cut > 0 && cut < text.size())
      return std::make_pair(std::string(text.substr(0, cut)), std::string(text.substr(cut)));
  }
  // With at least two code points, neither part is empty, and no multi-byte character is cut.
  return std::make_pair(std::string(text.substr(0, mid_byte)), std::string(text.substr(mid_byte)));
}

bool is_context_overflow(std::string_view failure, const std::optional<std::string>& error_code) {
  if (error_code && ascii_lower(*error_code).find("context_length") != std::string::npos) return true;
  // Entries must be lower case, since they are searched in lower-cased text.
  static constexpr std::array<std::string_view, 7> kSigns = {
      "context_length_exceeded", "maximum context length", "context length",    "context window",
      "tokens to keep",          "larger context length",  "decrease the input"};
  std::string lower = ascii_lower(failure);
  for (auto sign : kSigns) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

bool is_model_unavailable(std::string_view failure) {
  static constexpr std::array<std::string_view, 6> kSigns = {
      "unable to load model",           "error loading model",     "failed to load model", "unknown model architecture",
      "unsupported model architecture", "unsupported architecture"};
  std::string lower = ascii_lower(failure);
  for (auto sign : kSigns) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> model_architecture(std::string_view failure) {
  static constexpr std::string_view kLead = "model architecture:";
  std::string lower = ascii_lower(failure);
  // An occurrence without a usable quoted name does not end the search; the next one is tried.
  for (size_t at = lower.find(kLead); at != std::string::npos; at = lower.find(kLead, at + 1)) {
    size_t i = at + kLead.size();
    while (i < failure.size() && std::isspace(static_cast<unsigned char>(failure[i]))) ++i;
    if (i >= failure.size() || failure[i] != '\'') continue;
    size_t close = failure.find('\'', i + 1);
    if (close == std::string_view::npos || close == i + 1) continue;
    // Cut from the original text at offsets found in the lower-cased copy, so the name keeps its
    // case; this relies on lower-casing preserving byte positions.
    return std::string(failure.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

}  // namespace brelvo

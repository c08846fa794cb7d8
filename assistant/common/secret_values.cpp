#include "common/secret_values.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace brelvo {
namespace {

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

// Tokens are refreshed hourly for months: only the latest are kept, the oldest (long expired)
// go first, so the list and every clean-up stay small.
constexpr std::size_t kMaxRemembered = 256;

std::deque<std::string>& registry() {
  static std::deque<std::string> values;  // oldest first
  return values;
}

// Bumped under the registry's lock at every change: the runs of the remembered values are
// worked out again only then.
std::uint64_t& registry_generation() {
  static std::uint64_t generation = 0;
  return generation;
}

bool names_a_secret(const std::string& key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"secret", "access_token", "refresh_token", "id_token",
                                                            "client_secret"};
  return std::find(kKeys.begin(), kKeys.end(), ascii_lower(key)) != kKeys.end();
}

}  // namespace

void remember_secret(std::string_view value) {
  std::string trimmed = trim(std::string(value));
  if (trimmed.size() < MIN_SECRET_CHARS) return;
  std::lock_guard lock(registry_lock());
  auto& values = registry();
  if (auto it = std::find(values.begin(), values.end(), trimmed); it != values.end()) values.erase(it);
  values.push_back(std::move(trimmed));
  if (values.size() > kMaxRemembered) values.pop_front();
  ++registry_generation();
}

void remember_secrets_in(const json& entry) {
  if (!entry.is_object()) return;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it->is_object()) {
      remember_secrets_in(*it);
    } else if (it->is_string() && names_a_secret(it.key())) {
      remember_secret(it->get_ref<const std::string&>());
    }
  }
}

std::vector<std::string> remembered_secrets() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(registry_lock());
    out.assign(registry().begin(), registry().end());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

namespace {

// The marks by which a server shows that it left part of a key out.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kBullet = "\xE2\x80\xA2";    // •

// A tail after a cut ("…wxyz") is how servers quote a wrong key: this short is enough there.
constexpr std::size_t kCutTailChars = 4;

// Bytes of the cut mark at `i` ("*", "…", "•", two or more dots), or 0.
std::size_t cut_mark_at(std::string_view text, std::size_t i) {
  if (text[i] == '*') return 1;
  if (text.substr(i).starts_with(kEllipsis) || text.substr(i).starts_with(kBullet)) return 3;
  if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
    std::size_t end = i;
    while (end < text.size() && text[end] == '.') ++end;
    return end - i;
  }
  return 0;
}

bool key_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The SECRET_ECHO_CHARS bytes at `p`, lower-cased, as one number.
std::uint64_t gram_at(const char* p) {
  static_assert(SECRET_ECHO_CHARS == sizeof(std::uint64_t));
  std::uint64_t gram = 0;
  for (std::size_t i = 0; i < SECRET_ECHO_CHARS; ++i) gram = (gram << 8) | static_cast<unsigned char>(lower(p[i]));
  return gram;
}

bool ends_with_lower(std::string_view text, std::string_view piece) {
  if (piece.size() > text.size()) return false;
  return std::equal(piece.begin(), piece.end(), text.end() - static_cast<std::ptrdiff_t>(piece.size()),
                    [](char a, char b) { return lower(a) == lower(b); });
}

// Whether the word `word` (key characters and cut marks) quotes a secret cut short: a tail
// after a cut mark. Longer pieces were masked by the run rule already.
bool quotes_cut_tail(std::string_view word, const std::vector<std::string>& secrets) {
  std::size_t last_mark_end = std::string_view::npos;
  for (std::size_t i = 0; i < word.size();) {
    if (std::size_t mark = cut_mark_at(word, i)) {
      i += mark;
      last_mark_end = i;
    } else {
      ++i;
    }
  }
  if (last_mark_end == std::string_view::npos || last_mark_end == word.size()) return false;
  std::string_view tail = word.substr(last_mark_end);
  if (tail.size() < kCutTailChars) return false;
  return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) { return ends_with_lower(s, tail); });
}

// Every run of SECRET_ECHO_CHARS bytes of each secret, as numbers, so that a long text is
// scanned with one lookup per byte.
using Grams = std::unordered_set<std::uint64_t>;

void add_grams(Grams& grams, const std::string& secret) {
  for (std::size_t i = 0; i + SECRET_ECHO_CHARS <= secret.size(); ++i) grams.insert(gram_at(secret.data() + i));
}

struct Remembered {
  std::vector<std::string> values;
  Grams grams;
};

// The remembered values and their runs, made again only after a change.
std::shared_ptr<const Remembered> remembered_with_grams() {
  static std::mutex mutex;
  static std::shared_ptr<const Remembered> cached;
  static std::uint64_t cached_generation = ~std::uint64_t{0};
  std::uint64_t generation;
  {
    std::lock_guard lock(registry_lock());
    generation = registry_generation();
  }
  std::lock_guard lock(mutex);
  if (!cached || cached_generation != generation) {
    auto fresh = std::make_shared<Remembered>();
    fresh->values = remembered_secrets();
    for (const std::string& secret : fresh->values) add_grams(fresh->grams, secret);
    cached = std::move(fresh);
    cached_generation = generation;
  }
  return cached;
}

}  // namespace

std::string without_secrets(std::string text, const std::vector<std::string>& also) {
  if (text.empty()) return text;
  const std::shared_ptr<const Remembered> remembered = remembered_with_grams();
  std::vector<std::string> extra;
  for (const std::string& value : also) {
    std::string own = trim(value);
    if (own.size() >= MIN_SECRET_CHARS) extra.push_back(std::move(own));
  }
  if (remembered->values.empty() && extra.empty()) return text;
  Grams extra_grams;
  for (const std::string& secret : extra) add_grams(extra_grams, secret);
  std::vector<std::string> secrets = remembered->values;
  secrets.insert(secrets.end(), extra.begin(), extra.end());
  const auto quoted = [&](std::uint64_t gram) { return remembered->grams.count(gram) || extra_grams.count(gram); };

  // Bytes that belong to a quoted run, widened to the key-shaped word around it.
  std::vector<bool> masked(text.size(), false);
  bool any = false;
  for (std::size_t i = 0; i + SECRET_ECHO_CHARS <= text.size(); ++i) {
    if (!quoted(gram_at(text.data() + i))) continue;
    any = true;
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(i),
              masked.begin() + static_cast<std::ptrdiff_t>(i + SECRET_ECHO_CHARS), true);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A key-shaped word: key characters and cut marks.
    std::size_t end = i;
    while (end < text.size()) {
      if (std::size_t mark = cut_mark_at(text, end)) {
        end += mark;
      } else if (key_byte(text[end])) {
        ++end;
      } else {
        break;
      }
    }
    if (end == i) {
      if (masked[i]) {
        // A run across characters that no key holds (a space inside a secret).
        std::size_t stop = i;
        while (stop < text.size() && masked[stop] && !key_byte(text[stop])) ++stop;
        out += SECRET_MASK;
        i = stop;
        continue;
      }
      out += text[i++];
      continue;
    }
    std::string_view word = std::string_view(text).substr(i, end - i);
    // A sentence's full stop is not part of the word.
    std::string_view stop;
    if (word.size() >= 2 && word.back() == '.' && word[word.size() - 2] != '.' && !masked[end - 1]) {
      stop = word.substr(word.size() - 1);
      word.remove_suffix(1);
    }
    const bool echo =
        (any && std::any_of(masked.begin() + static_cast<std::ptrdiff_t>(i),
                            masked.begin() + static_cast<std::ptrdiff_t>(i + word.size()), [](bool m) { return m; })) ||
        quotes_cut_tail(word, secrets);
    out += echo ? std::string(SECRET_MASK) : std::string(word);
    out += stop;
    i = end;
  }
  return out;
}

}  // namespace brelvo

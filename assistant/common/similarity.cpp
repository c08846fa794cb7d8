#include "common/similarity.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brelvo {
namespace {

std::array<int, 128> make_unset() {
  std::array<int, 128> ids;
  ids.fill(-1);
  return ids;
}

struct Match {
  std::size_t a = 0, b = 0, size = 0;
};

// Positions of each character of `b`, ascending, in one flat array; popular characters have
// none, so they never seed a match.
class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b)
      : a_(a), b_(b), a_ids_(a.size(), -1), run_(b.size() + 1, 0), next_(b.size() + 1, 0) {
    std::vector<int> b_ids(b_.size());
    std::vector<std::size_t> counts;
    for (std::size_t j = 0; j < b_.size(); ++j) {
      int id = id_of(b_[j], true);
      if (static_cast<std::size_t>(id) == counts.size()) counts.push_back(0);
      ++counts[static_cast<std::size_t>(id)];
      b_ids[j] = id;
    }
    if (b_.size() >= 200) {
      std::size_t limit = b_.size() / 100 + 1;
      for (auto& c : counts)
        if (c > limit) c = 0;
    }
    starts_.assign(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) starts_[i + 1] = starts_[i] + counts[i];
    positions_.resize(starts_.back());
    std::vector<std::size_t> fill(starts_.begin(), starts_.end() - 1);
    for (std::size_t j = 0; j < b_.size(); ++j) {
      auto id = static_cast<std::size_t>(b_ids[j]);
      if (counts[id] > 0) positions_[fill[id]++] = j;
    }
    for (std::size_t i = 0; i < a_.size(); ++i) a_ids_[i] = id_of(a_[i], false);
  }

  std::size_t total() {
    std::size_t sum = 0;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>> todo;
    todo.push_back({{0, a_.size()}, {0, b_.size()}});
    while (!todo.empty()) {
      auto [ar, br] = todo.back();
      todo.pop_back();
      Match m = longest(ar.first, ar.second, br.first, br.second);
      if (m.size == 0) continue;
      sum += m.size;
      if (ar.first < m.a && br.first < m.b) todo.push_back({{ar.first, m.a}, {br.first, m.b}});
      if (m.a + m.size < ar.second && m.b + m.size < br.second)
        todo.push_back({{m.a + m.size, ar.second}, {m.b + m.size, br.second}});
    }
    return sum;
  }

 private:
  // Longest run seeded by characters that are not popular, then widened over equal neighbours.
  // run_[j + 1] holds the length of the run ending at a[i - 1], b[j] from the previous row; only
  // the entries touched there are non-zero, so they are cleared by list rather than wholesale.
  Match longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    Match best{alo, blo, 0};
    touched_.clear();
    for (std::size_t i = alo; i < ahi; ++i) {
      next_touched_.clear();
      if (int id = a_ids_[i]; id >= 0) {
        auto first = positions_.begin() + static_cast<std::ptrdiff_t>(starts_[static_cast<std::size_t>(id)]);
        auto last = positions_.begin() + static_cast<std::ptrdiff_t>(starts_[static_cast<std::size_t>(id) + 1]);
        for (auto p = std::lower_bound(first, last, blo); p != last && *p < bhi; ++p) {
          std::size_t j = *p;
          std::size_t k = (j > blo ? run_[j] : 0) + 1;
          next_[j + 1] = k;
          next_touched_.push_back(j + 1);
          if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
        }
      }
      for (std::size_t t : touched_) run_[t] = 0;
      for (std::size_t t : next_touched_) {
        run_[t] = next_[t];
        next_[t] = 0;
      }
      std::swap(touched_, next_touched_);
    }
    for (std::size_t t : touched_) run_[t] = 0;
    touched_.clear();

    while (best.a > alo && best.b > blo && a_[best.a - 1] == b_[best.b - 1]) {
      --best.a;
      --best.b;
      ++best.size;
    }
    while (best.a + best.size < ahi && best.b + best.size < bhi && a_[best.a + best.size] == b_[best.b + best.size])
      ++best.size;
    return best;
  }

  // Dense ids of the characters of `b` (-1 for a character of `a` that `b` lacks).
  int id_of(char32_t c, bool add) {
    if (c < 128) {
      if (ascii_ids_[c] < 0 && add) ascii_ids_[c] = next_id_++;
      return ascii_ids_[c];
    }
    auto it = other_ids_.find(c);
    if (it != other_ids_.end()) return it->second;
    if (!add) return -1;
    other_ids_.emplace(c, next_id_);
    return next_id_++;
  }

  std::u32string_view a_, b_;
  std::array<int, 128> ascii_ids_ = make_unset();
  std::unordered_map<char32_t, int> other_ids_;
  int next_id_ = 0;
  std::vector<int> a_ids_;
  std::vector<std::size_t> starts_, positions_;
  std::vector<std::size_t> run_, next_;
  std::vector<std::size_t> touched_, next_touched_;
};

}  // namespace

std::size_t matching_characters(std::u32string_view a, std::u32string_view b) {
  if (a.empty() || b.empty()) return 0;
  return Matcher(a, b).total();
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  std::size_t length = a.size() + b.size();
  if (length == 0) return 1.0;
  return 2.0 * static_cast<double>(matching_characters(a, b)) / static_cast<double>(length);
}

double similarity_upper_bound(std::u32string_view a, std::u32string_view b) {
  std::size_t length = a.size() + b.size();
  if (length == 0) return 1.0;
  std::array<std::size_t, 128> ascii{};
  std::unordered_map<char32_t, std::size_t> other;
  for (char32_t c : b) {
    if (c < 128)
      ++ascii[c];
    else
      ++other[c];
  }
  std::size_t shared = 0;
  for (char32_t c : a) {
    std::size_t* left = nullptr;
    if (c < 128) {
      left = &ascii[c];
    } else if (auto it = other.find(c); it != other.end()) {
      left = &it->second;
    }
    if (left && *left > 0) {
      --*left;
      ++shared;
    }
  }
  return 2.0 * static_cast<double>(shared) / static_cast<double>(length);
}

double similarity_ratio(std::string_view a_utf8, std::string_view b_utf8) {
  return similarity_ratio(utf8_to_u32(a_utf8), utf8_to_u32(b_utf8));
}

}  // namespace brelvo

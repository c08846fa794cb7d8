#include "common/similarity.h"

#include "common/text.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace brelvo {
namespace {

struct Match {
  std::size_t a = 0, b = 0, size = 0;
};

class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b), run_(b.size() + 1, 0), next_(b.size() + 1, 0) {
    for (std::size_t j = 0; j < b_.size(); ++j) positions_[b_[j]].push_back(j);
    if (b_.size() >= 200) {
      std::size_t limit = b_.size() / 100 + 1;
      for (auto it = positions_.begin(); it != positions_.end();) {
        if (it->second.size() > limit)
          it = positions_.erase(it);
        else
          ++it;
      }
    }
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
      auto it = positions_.find(a_[i]);
      if (it != positions_.end()) {
        for (std::size_t j : it->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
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

  std::u32string_view a_, b_;
  std::unordered_map<char32_t, std::vector<std::size_t>> positions_;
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

double similarity_ratio(std::string_view a_utf8, std::string_view b_utf8) {
  return similarity_ratio(utf8_to_u32(a_utf8), utf8_to_u32(b_utf8));
}

}  // namespace brelvo

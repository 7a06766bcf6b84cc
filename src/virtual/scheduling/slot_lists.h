#pragma once
// Lists of values per dense slot, gathered as (slot, value) pairs and laid
// out flat by one counting pass. The memory stays between builds, so tables
// rebuilt again and again cost no allocation once they have grown.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ruvo::compile::schedule {

template <class Value>
class SlotLists {
 public:
  void Clear() { pairs_.clear(); }
  void Add(int32_t slot, Value value) { pairs_.emplace_back(slot, value); }

  // Lays the pairs out for slots 0 .. slots - 1; each list keeps the order
  // of its Adds.
  void Build(int32_t slots) {
    begin_.assign(static_cast<size_t>(slots) + 1, 0);
    for (const auto& pair : pairs_) ++begin_[static_cast<size_t>(pair.first) + 1];
    for (size_t s = 1; s < begin_.size(); ++s) begin_[s] += begin_[s - 1];
    values_.resize(pairs_.size());
    next_.assign(begin_.begin(), begin_.end() - 1);
    for (const auto& pair : pairs_) values_[next_[static_cast<size_t>(pair.first)]++] = pair.second;
  }

  std::span<const Value> Of(int32_t slot) const {
    const auto s = static_cast<size_t>(slot);
    return {values_.data() + begin_[s], begin_[s + 1] - begin_[s]};
  }

 private:
  std::vector<std::pair<int32_t, Value>> pairs_;
  std::vector<size_t> begin_;
  std::vector<size_t> next_;
  std::vector<Value> values_;
};

}  // namespace ruvo::compile::schedule

/*
 * Builds a lookup from 64-bit ids to numbers in one of two layouts, chosen at each Build by how
 * far the ids spread; Find follows the choice through direct_. Pairs stay until Clear, so a Build
 * after further Add calls starts again from all of them.
 */
#include "virtual/scheduling/id_index.h"

#include <algorithm>
#include <limits>

namespace ruvo::compile::schedule {
namespace {

constexpr uint64_t kNoId = std::numeric_limits<uint64_t>::max();

}  // namespace

IdIndex::IdIndex() { hashed_.set_empty_key(kNoId); }

bool IdIndex::Build() {
  table_.clear();
  hashed_.clear_no_resize();
  max_id_value_ = -1;
  if (pairs_.empty()) {
    direct_ = true;
    return true;
  }
  uint64_t low = pairs_.front().first;
  uint64_t high = low;
  for (const auto& pair : pairs_) {
    low = std::min(low, pair.first);
    high = std::max(high, pair.first);
  }
  // A table a few times the count at most; the difference cannot overflow.
  direct_ = high - low < 4 * uint64_t{pairs_.size()} + 65536;
  if (direct_) {
    low_ = low;
    // -1 marks a free slot, so values must be 0 or more. Ids 100, 105 and 200 give 101 slots, with
    // 105 in slot 5.
    table_.assign(high - low + 1, -1);
    for (const auto& [id, value] : pairs_) {
      int32_t& entry = table_[id - low];
      if (entry >= 0) return false;
      entry = value;
    }
    return true;
  }
  for (const auto& [id, value] : pairs_) {
    // A dense_hash_map cannot store its own empty key, so this id is held apart.
    if (id == kNoId) {
      if (max_id_value_ >= 0) return false;
      max_id_value_ = value;
    } else if (!hashed_.insert({id, value}).second) {
      return false;
    }
  }
  return true;
}

int32_t IdIndex::Find(uint64_t id) const {
  if (direct_) {
    if (id < low_ || id - low_ >= table_.size()) return -1;
    return table_[id - low_];
  }
  if (id == kNoId) return max_id_value_;
  const auto found = hashed_.find(id);
  return found == hashed_.end() ? -1 : found->second;
}

}  // namespace ruvo::compile::schedule

#pragma once
// Maps ids to dense numbers. Ids of one subgraph count up from one base, so
// the map is a plain table over their range; only scattered ids fall back
// to a hash table. Memory stays between builds.

#include <cstdint>
#include <utility>
#include <vector>

#include <sparsehash/dense_hash_map>

namespace ruvo::compile::schedule {

class IdIndex {
 public:
  IdIndex();

  void Clear() { pairs_.clear(); }
  void Add(uint64_t id, int32_t value) { pairs_.emplace_back(id, value); }
  // Makes the added pairs findable; false when an id was added twice.
  bool Build();
  // -1 for an id not added.
  int32_t Find(uint64_t id) const;

 private:
  std::vector<std::pair<uint64_t, int32_t>> pairs_;
  bool direct_ = true;
  uint64_t low_ = 0;
  std::vector<int32_t> table_;  // by id - low_
  google::dense_hash_map<uint64_t, int32_t> hashed_;
  int32_t max_id_value_ = -1;  // the hash table's empty key has no entry
};

}  // namespace ruvo::compile::schedule

#pragma once
// The checked lookup of the scheduler's dense hash maps, which have no at():
// a missing key throws std::out_of_range "_Map_base::at" as the standard hash
// map does, so a bad candidate is refused instead of read past.

#include <stdexcept>

namespace ruvo::compile::schedule {

template <class Map, class Key>
auto& CheckedAt(Map& map, const Key& key) {
  const auto found = map.find(key);
  if (found == map.end()) throw std::out_of_range("_Map_base::at");
  return found->second;
}

}  // namespace ruvo::compile::schedule

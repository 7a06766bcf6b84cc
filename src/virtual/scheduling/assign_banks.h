#pragma once
// Greedy bank colouring of a conflict graph: nodes are removed one by one,
// the first of low degree first, then coloured in reverse removal order with
// the lowest free bank, so that no two neighbours share a bank. No
// randomness: equal graphs give equal banks. Made for graphs of buffers and
// of buffer instances.

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>

#include "virtual/code/buffer.h"
#include "virtual/code/instance.h"

namespace ruvo::compile::schedule {

// "Not enough banks available with max. banks: " + the bank count. Callers
// that survive a failed colouring catch this type.
class NotEnoughBanks : public std::runtime_error {
 public:
  explicit NotEnoughBanks(int32_t max_banks);
};

// The bank of every key of graph among 0 .. max_banks - 1 less excluded.
// The graph must be symmetric: a neighbour that is not a key throws
// std::out_of_range "map::at". A node listed among its own neighbours is
// treated as if it were not. Throws NotEnoughBanks when a node finds no free
// bank; nothing is returned then. A node with more neighbours than banks is
// no refusal by itself: a buffer read by many instructions that each write
// their own is the centre of a star, which two banks colour.
template <class T>
std::map<T, int32_t> AssignBanks(const std::map<T, std::set<T>>& graph, int32_t max_banks,
                                 std::set<int32_t> excluded);

extern template std::map<buffer::XBuf, int32_t> AssignBanks(
    const std::map<buffer::XBuf, std::set<buffer::XBuf>>&, int32_t, std::set<int32_t>);
extern template std::map<BufInstance, int32_t> AssignBanks(
    const std::map<BufInstance, std::set<BufInstance>>&, int32_t, std::set<int32_t>);

}  // namespace ruvo::compile::schedule

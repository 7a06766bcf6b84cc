#include "virtual/scheduling/assign_banks.h"

#include <string>
#include <vector>

namespace ruvo::compile::schedule {
namespace {

// Counts are compared unsigned, with max_banks sign-extended, so under a
// negative bank count every node counts as of low degree and then finds no
// bank.
bool Below(std::size_t count, int32_t max_banks) {
  return static_cast<uint64_t>(count) < static_cast<uint64_t>(int64_t{max_banks});
}

}  // namespace

NotEnoughBanks::NotEnoughBanks(int32_t max_banks)
    : std::runtime_error("Not enough banks available with max. banks: " +
                         std::to_string(max_banks)) {}

template <class T>
std::map<T, int32_t> AssignBanks(const std::map<T, std::set<T>>& graph, int32_t max_banks,
                                 std::set<int32_t> excluded) {
  // A self-loop would make the removal edit the set it walks; no bank can
  // clash with itself anyway.
  std::map<T, std::set<T>> remaining = graph;
  for (auto& [node, neighbours] : remaining) neighbours.erase(node);

  std::vector<T> removed;
  while (!remaining.empty()) {
    auto pick = remaining.begin();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if (Below(it->second.size(), max_banks)) {
        pick = it;
        break;
      }
    }
    for (const auto& neighbour : pick->second) remaining.at(neighbour).erase(pick->first);
    removed.push_back(pick->first);
    remaining.erase(pick);
  }

  std::vector<int32_t> available;
  for (int32_t bank = 0; bank < max_banks; ++bank) {
    if (!excluded.contains(bank)) available.push_back(bank);
  }

  std::map<T, int32_t> bank_of;
  for (const auto& [node, neighbours] : graph) bank_of.emplace(node, -1);
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    std::set<int32_t> taken;
    for (const auto& neighbour : graph.at(*it)) {
      if (neighbour != *it) taken.insert(bank_of.at(neighbour));
    }
    auto free = available.begin();
    while (free != available.end() && taken.contains(*free)) ++free;
    if (free == available.end()) throw NotEnoughBanks(max_banks);
    bank_of.at(*it) = *free;
  }
  return bank_of;
}

template std::map<buffer::XBuf, int32_t> AssignBanks(
    const std::map<buffer::XBuf, std::set<buffer::XBuf>>&, int32_t, std::set<int32_t>);
template std::map<BufInstance, int32_t> AssignBanks(
    const std::map<BufInstance, std::set<BufInstance>>&, int32_t, std::set<int32_t>);

}  // namespace ruvo::compile::schedule

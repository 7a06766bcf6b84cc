#include <algorithm>
#include <stdexcept>
#include <variant>

#include <glog/logging.h>

#include "virtual/buffer_accesses.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_count.h"

namespace ruvo::compile::schedule {

std::vector<Unit> Scheduler::AllUnits(Module type) const {
  std::vector<Unit> units;
  const int32_t count = CountOf(*arch_, type);
  for (int32_t i = 0; i < count; ++i) units.push_back(Unit{type, i});
  return units;
}

int32_t Scheduler::ClosestPred(const std::vector<AnyId>& order, int32_t n) const {
  const auto& predecessors = compute_predecessors_.at(order.at(n));
  for (int32_t i = n - 1; i >= 0; --i) {
    if (std::binary_search(predecessors.begin(), predecessors.end(), order[i])) return i;
  }
  return -1;
}

int32_t Scheduler::ClosestSucc(const std::vector<AnyId>& order, int32_t n) const {
  const auto& successors = compute_successors_.at(order.at(n));
  const auto size = static_cast<int32_t>(order.size());
  for (int32_t i = n + 1; i < size; ++i) {
    if (std::binary_search(successors.begin(), successors.end(), order[i])) return i;
  }
  return size;
}

template <class RefKind, class FromKind, class ToKind>
void Scheduler::TryRewire(buffer::Buffer<RefKind>& ref, const buffer::Buffer<FromKind>& from,
                          const buffer::Buffer<ToKind>& to) {
  if constexpr (std::is_same_v<FromKind, ToKind>) {
    if constexpr (std::is_same_v<RefKind, FromKind>) {
      const auto& alias = std::get<buffer::Buffer<RefKind>>(buffer_ledger_.AliasOf(ref));
      if (alias.id == from.id) ref = to;
    }
    // A reference of another kind than the rewired buffer stays.
  } else {
    LOG(ERROR) << "Incompatible buffer types" << buffer::XBuf(ref) << " " << buffer::XBuf(from)
               << " " << buffer::XBuf(to);
    throw std::logic_error("Incompatible buffer types");
  }
}

void Scheduler::Rewire(instructions::VirtualInstruction* instruction, const buffer::XBuf& from,
                       const buffer::XBuf& to) {
  for (const buffer::MutableXBuf& source : instructions::GetMutableSources(*instruction)) {
    std::visit([this](auto* ref, const auto& f, const auto& t) { TryRewire(*ref, f, t); }, source,
               from, to);
  }
}

void Scheduler::DumpSchedule(const Partition&, const std::string&, bool) {}

}  // namespace ruvo::compile::schedule

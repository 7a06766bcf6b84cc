/*
 * Groups convolutions that read one input in the same way, in two steps. Populate sorts the
 * convolutions by data buffer and by weight buffer, then AppendGroups splits the readers of each
 * buffer by GeometryKey and keeps the sets of two or more. One convolution can end up in both
 * lists.
 */
#include "virtual/scheduling/reduction_ledger.h"

#include <map>
#include <tuple>

namespace ruvo::compile {
namespace {

using instructions::CodeEmitter;
using instructions::Convolution;
using instructions::InstrId;
using instructions::VirtualInstruction;

// Everything that makes two convolutions read their input the same way; the
// output and accumulator buffers take no part.
auto GeometryKey(const Convolution& c) {
  // A field left out here lets convolutions that differ in it share a group.
  return std::make_tuple(c.toh, c.tow, c.tih, c.tiw, c.tpad, c.lpad, c.kh, c.kw, c.ys, c.xs,
                         c.zero_point, c.signed_input, c.dil_h, c.dil_w, c.inStride, c.isub_off,
                         c.is_small);
}

template <class Buf>
void AppendGroups(const CodeEmitter<VirtualInstruction>& code,
                  const std::map<Buf, ReductionLedger::Group>& readers,
                  std::list<ReductionLedger::Group>& groups) {
  for (const auto& [buf, convs] : readers) {
    if (convs.size() < 2) continue;
    // Equal keys stand next to each other in the multimap, so each run up to upper_bound is one
    // candidate: readers with keys A, A, B give one group of two and nothing for B.
    std::multimap<decltype(GeometryKey(Convolution{})), InstrId> by_key;
    for (const InstrId id : convs) by_key.emplace(GeometryKey(std::get<Convolution>(code(id))), id);
    for (auto run = by_key.begin(); run != by_key.end();) {
      const auto end = by_key.upper_bound(run->first);
      ReductionLedger::Group group;
      for (auto it = run; it != end; ++it) group.insert(it->second);
      if (group.size() > 1) groups.push_back(group);
      run = end;
    }
  }
}

}  // namespace

void ReductionLedger::Populate(const CodeEmitter<VirtualInstruction>& code) {
  shared_data_groups_.clear();
  shared_weight_groups_.clear();
  std::map<buffer::Buffer<buffer::DATA>, Group> by_data;
  std::map<buffer::Buffer<buffer::WEIGHT>, Group> by_weight;
  for (const InstrId id : code) {
    const auto* conv = std::get_if<Convolution>(&code(id));
    if (conv == nullptr) continue;
    by_data[conv->data_buf].insert(id);
    by_weight[conv->weight_buf].insert(id);
  }
  AppendGroups(code, by_data, shared_data_groups_);
  AppendGroups(code, by_weight, shared_weight_groups_);
}

}  // namespace ruvo::compile

/*
 * Sorts the non-empty subgraphs into levels by their longest chain of producers and fuses each
 * level into one code list, one area record and one parameter range. Collect reduces the subgraphs
 * to tensor ids, Depths derives the levels from these, and the three merge helpers then run once
 * per level. One index, the running number of the non-empty subgraphs, ties together members,
 * codes, areas and ranges.
 */
#include "virtual/graph/parallel_subgraphs.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "virtual/graph/output_node.h"

namespace ruvo::compile {
namespace {

using instructions::CodeEmitter;
using instructions::VirtualInstruction;

struct Member {
  std::set<std::string> inputs;
  std::set<std::string> outputs;
};

std::vector<Member> Collect(const std::vector<ir::InternalGraph>& subgraphs) {
  std::vector<Member> members;
  for (const auto& subgraph : subgraphs) {
    // Skipping here is what sets the numbering: the codes, areas and ranges passed in must leave
    // out the same subgraphs, or a group would pick up another one's code.
    if (IsEmptySubgraph(subgraph)) continue;
    Member m;
    for (const auto& node : subgraph.operators) {
      if (const auto* var = node.get<ir::Var>()) m.inputs.insert(var->output.id);
    }
    for (const auto& t : RequireOutputNode(subgraph.operators).outputs) m.outputs.insert(t.id);
    members.push_back(std::move(m));
  }
  return members;
}

bool Feeds(const Member& producer, const Member& reader) {
  return std::any_of(producer.outputs.begin(), producer.outputs.end(),
                     [&](const std::string& id) { return reader.inputs.count(id) != 0; });
}

// Longest producer chain of every subgraph, in Kahn's order: each subgraph is
// settled once, after all its producers, however many paths lead to it.
std::vector<int> Depths(const std::vector<Member>& members) {
  const size_t n = members.size();
  std::vector<std::vector<int>> successors(n);
  std::vector<int> pending(n, 0);
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) {
      // A pair counts once however many tensors it shares, which matches the single decrement per
      // successor below. A subgraph that reads its own output must not wait for itself, hence j !=
      // k.
      if (j != k && Feeds(members[j], members[k])) {
        successors[j].push_back(static_cast<int>(k));
        ++pending[k];
      }
    }
  }
  std::vector<int> depth(n, 0);
  std::deque<int> ready;
  for (size_t k = 0; k < n; ++k) {
    if (pending[k] == 0) ready.push_back(static_cast<int>(k));
  }
  size_t settled = 0;
  while (!ready.empty()) {
    const int x = ready.front();
    ready.pop_front();
    ++settled;
    for (const int s : successors[x]) {
      // With 0→1, 1→2 and 0→2, settling 0 gives subgraph 2 depth 1 and settling 1 raises it to 2;
      // only then does its pending count reach 0.
      depth[s] = std::max(depth[s], depth[x] + 1);
      if (--pending[s] == 0) ready.push_back(s);
    }
  }
  // Subgraphs on a cycle, and those behind it, never get down to zero pending producers, so the
  // count falls short.
  if (settled != n) throw std::runtime_error("Found cycles between subgraphs while fusing them");
  return depth;
}

// Takes one instruction from each member per round and passes over members that have run out:
// lists a0 a1 a2 and b0 become a0 b0 a1 a2. Each member's own order is kept. The group must not be
// empty, as the first member supplies the id generator.
CodeEmitter<VirtualInstruction> Interleave(const std::vector<int>& group,
                                           const std::vector<CodeEmitter<VirtualInstruction>>& codes) {
  std::vector<const CodeEmitter<VirtualInstruction>*> members;
  std::vector<CodeEmitter<VirtualInstruction>::Position> next;
  for (const int k : group) {
    members.push_back(&codes.at(k));
    next.push_back(members.back()->begin());
  }
  CodeEmitter<VirtualInstruction> fused(members.front()->id_gen());
  // Ends after the first round in which no member had an instruction left.
  for (bool took = true; took;) {
    took = false;
    for (size_t i = 0; i < members.size(); ++i) {
      if (next[i] == members[i]->end()) continue;
      fused.insertAt((*members[i])(*next[i]), fused.end());
      ++next[i];
      took = true;
    }
  }
  return fused;
}

SubGraphIoArea MergeAreas(const std::vector<int>& group, const IoAreaAllocation& allocation) {
  SubGraphIoArea fused;
  for (const int k : group) {
    const SubGraphIoArea& area = allocation.areas.at(k);
    // Plain concatenation in group order, so an input that two members read is listed twice.
    fused.inputs.insert(fused.inputs.end(), area.inputs.begin(), area.inputs.end());
    fused.outputs.insert(fused.outputs.end(), area.outputs.begin(), area.outputs.end());
    fused.offset.insert(area.offset.begin(), area.offset.end());
    fused.output_offset.insert(area.output_offset.begin(), area.output_offset.end());
    fused.input_shapes.insert(area.input_shapes.begin(), area.input_shapes.end());
    fused.output_shapes.insert(area.output_shapes.begin(), area.output_shapes.end());
  }
  return fused;
}

ParamRange MergeRanges(const std::vector<int>& group, std::map<int, ParamRange>& param_ranges) {
  // Starts inverted so that the first real member sets both ends. Ranges (4, 9) and (12, 20) give
  // (4, 20), which also covers the gap between them. If every member is skipped, the inverted pair
  // is returned.
  ParamRange range{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
  for (const int k : group) {
    // Indexing adds an entry for a missing key, which is why the map is taken by non-const
    // reference.
    const ParamRange member = param_ranges[k];
    // A first value of -1 marks a member without a range; taking it into the minimum would pull
    // the start down to -1.
    if (member.first == -1) continue;
    range.first = std::min(range.first, member.first);
    range.second = std::max(range.second, member.second);
  }
  return range;
}

}  // namespace

std::vector<Fusion> PassMergeParallelSubgraphs(const std::vector<ir::InternalGraph>& subgraphs,
                                               const std::vector<CodeEmitter<VirtualInstruction>>& codes,
                                               const IoAreaAllocation& allocation,
                                               std::map<int, ParamRange>& param_ranges) {
  const std::vector<int> depth = Depths(Collect(subgraphs));
  std::map<int, std::vector<int>> groups;
  // The ordered map yields ascending depths, so the code of a producer comes out before that of
  // its readers.
  for (size_t k = 0; k < depth.size(); ++k) groups[depth[k]].push_back(static_cast<int>(k));
  std::vector<Fusion> fused;
  for (const auto& [d, group] : groups) {
    fused.push_back(Fusion{MergeAreas(group, allocation), Interleave(group, codes), MergeRanges(group, param_ranges)});
  }
  return fused;
}

}  // namespace ruvo::compile

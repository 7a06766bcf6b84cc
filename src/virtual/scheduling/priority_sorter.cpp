#include "virtual/scheduling/priority_sorter.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/config.hpp>
#include <boost/graph/exception.hpp>

#include "config/scheduler_config.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/buffer_hasher.h"
#include "virtual/code/code.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;

// The ranking graph over vertex numbers: the instructions in program order,
// then one joining vertex per batch window. Kept as plain lists because the
// graph is built, sorted and dropped once per first schedule.
struct RankGraph {
  std::vector<std::vector<uint32_t>> out;

  uint32_t AddVertex() {
    out.emplace_back();
    return static_cast<uint32_t>(out.size() - 1);
  }
  void AddEdge(uint32_t from, uint32_t to) { out[from].push_back(to); }
};

// Every vertex after all it leads to (depth first, vertices and edges in
// the order they were added); a cycle throws boost::not_a_dag.
std::vector<uint32_t> ConsumersFirst(const RankGraph& g) {
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(g.out.size(), kNew);
  std::vector<uint32_t> order;
  order.reserve(g.out.size());
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t root = 0; root < g.out.size(); ++root) {
    if (state[root] != kNew) continue;
    state[root] = kOpen;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      const uint32_t v = stack.back().first;
      size_t& next = stack.back().second;
      if (next < g.out[v].size()) {
        const uint32_t w = g.out[v][next++];
        if (state[w] == kOpen) throw boost::not_a_dag();
        if (state[w] == kNew) {
          state[w] = kOpen;
          stack.emplace_back(w, 0);
        }
        continue;
      }
      state[v] = kDone;
      order.push_back(v);
      stack.pop_back();
    }
  }
  return order;
}

bool IsLoadModule(Module module) {
  return module == Module::LOAD_WEIGHT || module == Module::LOAD_TILE;
}

// Loads count once whatever they move: their place follows from what
// waits for them.
uint64_t Weight(const Scheduler& scheduler, InstrId id) {
  const auto& instruction = scheduler.code()(id);
  if (std::holds_alternative<instructions::LoadWeight>(instruction) ||
      std::holds_alternative<instructions::LoadTile>(instruction) ||
      std::holds_alternative<instructions::FillTile>(instruction)) {
    return 1;
  }
  return static_cast<uint64_t>(std::max(0, scheduler.latency_ledger().at(id).first));
}

}  // namespace

PrioritySorter::PrioritySorter(const Scheduler& scheduler) : scheduler_(scheduler) {
  const Scheduler::Code& code = scheduler.code();
  const std::vector<InstrId> ids(code.begin(), code.end());
  const auto n = static_cast<uint32_t>(ids.size());
  std::unordered_map<InstrId, uint32_t> vertex;
  vertex.reserve(n);
  for (uint32_t v = 0; v < n; ++v) vertex.emplace(ids[v], v);
  const auto is_act_module = [&](uint32_t v) {
    return v < n && instructions::ModuleType(code(ids[v])) == Module::ACT;
  };
  const auto super_conv_of = [&](InstrId id) -> const SuperConv& {
    const auto traits = scheduler.comp_traits().find(id);
    if (traits == scheduler.comp_traits().end()) {
      throw std::out_of_range("No super convolution for " + to_string(AnyId{id}));
    }
    return scheduler.super_convs().at(traits->second.super_conv_id);
  };

  // Data flow and precedence: a writer leads to the readers of what it
  // writes, an instruction to those that wait for it.
  RankGraph g;
  g.out.resize(n);
  {
    std::unordered_map<XBuf, std::vector<uint32_t>, Hasher> readers;
    for (uint32_t v = 0; v < n; ++v) {
      for (const XBuf& source : instructions::GetSources(code(ids[v]))) readers[source].push_back(v);
    }
    for (uint32_t v = 0; v < n; ++v) {
      for (const XBuf& dest : instructions::GetDestinations(code(ids[v]))) {
        const auto found = readers.find(dest);
        if (found == readers.end()) continue;
        for (const uint32_t reader : found->second) g.AddEdge(v, reader);
      }
      const auto succs = scheduler.successors().find(ids[v]);
      if (succs == scheduler.successors().end()) continue;
      for (const InstrId s : succs->second) g.AddEdge(v, vertex.at(s));
    }
  }

  // An act-unit instruction goes before the convolutions of every act that
  // must follow it on the act units, reached through other units only.
  {
    std::vector<uint32_t> seen(n, std::numeric_limits<uint32_t>::max());
    std::vector<uint32_t> queue;
    std::vector<std::pair<uint32_t, uint32_t>> act_edges;
    for (uint32_t a = 0; a < n; ++a) {
      if (!is_act_module(a)) continue;
      queue.assign(g.out[a].begin(), g.out[a].end());
      while (!queue.empty()) {
        const uint32_t w = queue.back();
        queue.pop_back();
        if (seen[w] == a) continue;
        seen[w] = a;
        if (!is_act_module(w)) {
          queue.insert(queue.end(), g.out[w].begin(), g.out[w].end());
          continue;
        }
        const InstrId s = ids[w];
        if (!IsAct(code(s)) || scheduler.comp_traits().find(s) == scheduler.comp_traits().end()) continue;
        for (const InstrId conv : super_conv_of(s).convs) act_edges.emplace_back(a, vertex.at(conv));
      }
    }
    for (const auto& [from, to] : act_edges) g.AddEdge(from, to);
  }

  // The super convolutions of a group in their order, each member after the
  // one before. Linking the last member of one super convolution to the
  // first of the next reaches what linking every pair would, and no path
  // gets longer by a shortcut.
  {
    std::vector<SuperGroupId> groups;
    for (const auto& entry : scheduler.super_conv_groups()) groups.push_back(entry.first);
    std::sort(groups.begin(), groups.end());
    for (const SuperGroupId group : groups) {
      std::optional<uint32_t> last;
      for (const SuperConvId sc : scheduler.super_conv_groups().at(group).members) {
        const SuperConv& super_conv = scheduler.super_convs().at(sc);
        for (const auto* list : {&super_conv.convs, &super_conv.acts}) {
          for (const InstrId member : *list) {
            const uint32_t v = vertex.at(member);
            if (last) g.AddEdge(*last, v);
            last = v;
          }
        }
      }
    }
  }

  // Batch windows: every instruction of a window waits for the final
  // stores of the window before, through one joining vertex per window.
  {
    const int32_t k = std::max(1, static_cast<int32_t>(scheduler.config().batch_interleave));
    std::unordered_map<int32_t, std::vector<uint32_t>> final_stores;
    std::vector<int32_t> batch(n);
    for (uint32_t v = 0; v < n; ++v) {
      batch[v] = scheduler.BatchIndex(AnyId{ids[v]});
      if (!std::holds_alternative<instructions::StoreTile>(code(ids[v]))) continue;
      const auto succs = scheduler.successors().find(ids[v]);
      if (succs == scheduler.successors().end() || succs->second.empty()) {
        final_stores[batch[v]].push_back(v);
      }
    }
    std::map<int32_t, uint32_t> join_of_window;
    for (uint32_t v = 0; v < n; ++v) {
      if (batch[v] < k) continue;
      const int32_t base = batch[v] / k * k;
      auto join = join_of_window.find(base);
      if (join == join_of_window.end()) {
        const uint32_t j = g.AddVertex();
        for (int32_t earlier = base - k; earlier < base; ++earlier) {
          for (const uint32_t store : final_stores.at(earlier)) g.AddEdge(store, j);
        }
        join = join_of_window.emplace(base, j).first;
      }
      g.AddEdge(join->second, v);
    }
  }

  const std::vector<uint32_t> consumers_first = ConsumersFirst(g);
  std::vector<uint64_t> level(g.out.size(), 0);
  for (const uint32_t v : consumers_first) {
    uint64_t longest = 0;
    for (const uint32_t w : g.out[v]) longest = std::max(longest, level[w]);
    level[v] = longest + (v < n ? Weight(scheduler, ids[v]) : 0);
  }

  std::vector<uint32_t> position(n);
  topological_order_.reserve(n);
  for (auto it = consumers_first.rbegin(); it != consumers_first.rend(); ++it) {
    if (*it >= n) continue;
    position[*it] = static_cast<uint32_t>(topological_order_.size());
    topological_order_.push_back(ids[*it]);
  }
  levels_.reserve(n);
  for (uint32_t v = 0; v < n; ++v) levels_.emplace(ids[v], level[v]);

  // At one value compute instructions first, grouped by super convolution
  // (higher id first), in topological order inside one; then the others in
  // topological order. The members of a super convolution share the
  // smallest level among them.
  using Key = std::tuple<uint64_t, bool, SuperConvId, uint32_t>;
  const auto descending = [](uint64_t x) { return std::numeric_limits<uint64_t>::max() - x; };
  std::unordered_map<SuperConvId, uint64_t> shared_level;
  std::vector<Key> key(n);
  for (uint32_t v = 0; v < n; ++v) {
    const InstrId id = ids[v];
    if (!IsConv(code(id)) && !IsAct(code(id))) {
      key[v] = Key{descending(level[v]), true, 0, position[v]};
      continue;
    }
    const SuperConv& super_conv = super_conv_of(id);
    auto shared = shared_level.find(super_conv.id);
    if (shared == shared_level.end()) {
      uint64_t smallest = std::numeric_limits<uint64_t>::max();
      for (const auto* list : {&super_conv.convs, &super_conv.acts}) {
        for (const InstrId member : *list) smallest = std::min(smallest, level[vertex.at(member)]);
      }
      shared = shared_level.emplace(super_conv.id, smallest).first;
    }
    key[v] = Key{descending(shared->second), false,
                 std::numeric_limits<SuperConvId>::max() - super_conv.id, position[v]};
  }
  std::vector<uint32_t> ranked(n);
  for (uint32_t v = 0; v < n; ++v) ranked[v] = v;
  // The keys are distinct, so the unstable sort has one result.
  std::sort(ranked.begin(), ranked.end(), [&key](uint32_t a, uint32_t b) { return key[a] < key[b]; });
  priority_order_.reserve(n);
  for (const uint32_t v : ranked) priority_order_.push_back(ids[v]);
}

void PrioritySorter::ChangeLoadsPriority(const std::map<Module, std::vector<InstrId>>& loads) {
  std::map<Module, size_t> next;
  for (InstrId& slot : priority_order_) {
    const Module module = instructions::ModuleType(scheduler_.code()(slot));
    if (!IsLoadModule(module)) continue;
    slot = loads.at(module).at(next[module]++);
  }
}

}  // namespace ruvo::compile::schedule

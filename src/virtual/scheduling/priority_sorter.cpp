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

// Builds the ranking graph of one code step by step, then ranks its
// instructions. Vertex v < n is the instruction ids()[v].
class RankGraphBuilder {
 public:
  explicit RankGraphBuilder(const Scheduler& scheduler)
      : scheduler_(scheduler),
        code_(scheduler.code()),
        ids_(code_.begin(), code_.end()),
        n_(static_cast<uint32_t>(ids_.size())) {
    vertex_.reserve(n_);
    for (uint32_t v = 0; v < n_; ++v) vertex_.emplace(ids_[v], v);
    g_.out.resize(n_);
  }

  const RankGraph& graph() const { return g_; }
  const std::vector<InstrId>& ids() const { return ids_; }

  // Data flow and precedence: a writer leads to the readers of what it
  // writes, an instruction to those that wait for it.
  void AddDataFlowEdges() {
    std::unordered_map<XBuf, std::vector<uint32_t>, Hasher> readers;
    for (uint32_t v = 0; v < n_; ++v) {
      for (const XBuf& source : instructions::GetSources(code_(ids_[v])))
        readers[source].push_back(v);
    }
    for (uint32_t v = 0; v < n_; ++v) {
      for (const XBuf& dest : instructions::GetDestinations(code_(ids_[v]))) {
        const auto found = readers.find(dest);
        if (found == readers.end()) continue;
        for (const uint32_t reader : found->second) g_.AddEdge(v, reader);
      }
      const auto succs = scheduler_.successors().find(ids_[v]);
      if (succs == scheduler_.successors().end()) continue;
      for (const InstrId s : succs->second) g_.AddEdge(v, vertex_.at(s));
    }
  }

  // An act-unit instruction goes before the convolutions of every act that
  // must follow it on the act units, reached through other units only.
  void AddActOrderEdges() {
    std::vector<uint32_t> seen(n_, std::numeric_limits<uint32_t>::max());
    std::vector<uint32_t> queue;
    std::vector<std::pair<uint32_t, uint32_t>> act_edges;
    for (uint32_t a = 0; a < n_; ++a) {
      if (!IsActModule(a)) continue;
      queue.assign(g_.out[a].begin(), g_.out[a].end());
      while (!queue.empty()) {
        const uint32_t w = queue.back();
        queue.pop_back();
        if (seen[w] == a) continue;
        seen[w] = a;
        if (!IsActModule(w)) {
          queue.insert(queue.end(), g_.out[w].begin(), g_.out[w].end());
          continue;
        }
        const InstrId s = ids_[w];
        if (!IsAct(code_(s)) || scheduler_.comp_traits().find(s) == scheduler_.comp_traits().end())
          continue;
        for (const InstrId conv : SuperConvOf(s).convs) act_edges.emplace_back(a, vertex_.at(conv));
      }
    }
    for (const auto& [from, to] : act_edges) g_.AddEdge(from, to);
  }

  // The super convolutions of a group in their order, each member after the
  // one before. Linking the last member of one super convolution to the
  // first of the next reaches what linking every pair would, and no path
  // gets longer by a shortcut.
  void ChainSuperConvGroups() {
    std::vector<SuperGroupId> groups;
    for (const auto& entry : scheduler_.super_conv_groups()) groups.push_back(entry.first);
    std::sort(groups.begin(), groups.end());
    for (const SuperGroupId group : groups) {
      std::optional<uint32_t> last;
      for (const SuperConvId sc : scheduler_.super_conv_groups().at(group).members) {
        const SuperConv& super_conv = scheduler_.super_convs().at(sc);
        for (const auto* list : {&super_conv.convs, &super_conv.acts}) {
          for (const InstrId member : *list) {
            const uint32_t v = vertex_.at(member);
            if (last) g_.AddEdge(*last, v);
            last = v;
          }
        }
      }
    }
  }

  // Batch windows: every instruction of a window waits for the final
  // stores of the window before, through one joining vertex per window.
  void JoinBatchWindows() {
    const int32_t k = std::max(1, static_cast<int32_t>(scheduler_.config().batch_interleave));
    std::unordered_map<int32_t, std::vector<uint32_t>> final_stores;
    std::vector<int32_t> batch(n_);
    for (uint32_t v = 0; v < n_; ++v) {
      batch[v] = scheduler_.BatchIndex(AnyId{ids_[v]});
      if (!std::holds_alternative<instructions::StoreTile>(code_(ids_[v]))) continue;
      const auto succs = scheduler_.successors().find(ids_[v]);
      if (succs == scheduler_.successors().end() || succs->second.empty()) {
        final_stores[batch[v]].push_back(v);
      }
    }
    std::map<int32_t, uint32_t> join_of_window;
    for (uint32_t v = 0; v < n_; ++v) {
      if (batch[v] < k) continue;
      const int32_t base = batch[v] / k * k;
      auto join = join_of_window.find(base);
      if (join == join_of_window.end()) {
        const uint32_t j = g_.AddVertex();
        for (int32_t earlier = base - k; earlier < base; ++earlier) {
          for (const uint32_t store : final_stores.at(earlier)) g_.AddEdge(store, j);
        }
        join = join_of_window.emplace(base, j).first;
      }
      g_.AddEdge(join->second, v);
    }
  }

  // The weighted length of the longest path from every vertex to the end;
  // joining vertices weigh nothing.
  std::vector<uint64_t> Levels(const std::vector<uint32_t>& consumers_first) const {
    std::vector<uint64_t> level(g_.out.size(), 0);
    for (const uint32_t v : consumers_first) {
      uint64_t longest = 0;
      for (const uint32_t w : g_.out[v]) longest = std::max(longest, level[w]);
      level[v] = longest + (v < n_ ? Weight(scheduler_, ids_[v]) : 0);
    }
    return level;
  }

  // Every instruction's place in the topological order.
  std::vector<uint32_t> Positions(const std::vector<uint32_t>& consumers_first) const {
    std::vector<uint32_t> position(n_);
    uint32_t next = 0;
    for (auto it = consumers_first.rbegin(); it != consumers_first.rend(); ++it) {
      if (*it < n_) position[*it] = next++;
    }
    return position;
  }

  // At one value compute instructions first, grouped by super convolution
  // (higher id first), in topological order inside one; then the others in
  // topological order. The members of a super convolution share the
  // smallest level among them.
  std::vector<InstrId> Ranked(const std::vector<uint64_t>& level,
                              const std::vector<uint32_t>& position) const {
    std::vector<RankKey> key(n_);
    std::unordered_map<SuperConvId, uint64_t> shared_level;
    for (uint32_t v = 0; v < n_; ++v) {
      const InstrId id = ids_[v];
      if (!IsConv(code_(id)) && !IsAct(code_(id))) {
        key[v] = RankKey{Descending(level[v]), true, 0, position[v]};
        continue;
      }
      const SuperConv& super_conv = SuperConvOf(id);
      auto shared = shared_level.find(super_conv.id);
      if (shared == shared_level.end()) {
        shared = shared_level.emplace(super_conv.id, SmallestLevel(super_conv, level)).first;
      }
      key[v] = RankKey{Descending(shared->second), false,
                       std::numeric_limits<SuperConvId>::max() - super_conv.id, position[v]};
    }
    std::vector<uint32_t> ranked(n_);
    for (uint32_t v = 0; v < n_; ++v) ranked[v] = v;
    // The keys are distinct, so the unstable sort has one result.
    std::sort(ranked.begin(), ranked.end(),
              [&key](uint32_t a, uint32_t b) { return key[a] < key[b]; });
    std::vector<InstrId> order;
    order.reserve(n_);
    for (const uint32_t v : ranked) order.push_back(ids_[v]);
    return order;
  }

 private:
  // (descending level, not compute, descending super convolution, position).
  using RankKey = std::tuple<uint64_t, bool, SuperConvId, uint32_t>;

  static uint64_t Descending(uint64_t x) { return std::numeric_limits<uint64_t>::max() - x; }

  bool IsActModule(uint32_t v) const {
    return v < n_ && instructions::ModuleType(code_(ids_[v])) == Module::ACT;
  }

  const SuperConv& SuperConvOf(InstrId id) const {
    const auto traits = scheduler_.comp_traits().find(id);
    if (traits == scheduler_.comp_traits().end()) {
      throw std::out_of_range("No super convolution for " + to_string(AnyId{id}));
    }
    return scheduler_.super_convs().at(traits->second.super_conv_id);
  }

  uint64_t SmallestLevel(const SuperConv& super_conv, const std::vector<uint64_t>& level) const {
    uint64_t smallest = std::numeric_limits<uint64_t>::max();
    for (const auto* list : {&super_conv.convs, &super_conv.acts}) {
      for (const InstrId member : *list) smallest = std::min(smallest, level[vertex_.at(member)]);
    }
    return smallest;
  }

  const Scheduler& scheduler_;
  const Scheduler::Code& code_;
  const std::vector<InstrId> ids_;
  const uint32_t n_;
  std::unordered_map<InstrId, uint32_t> vertex_;
  RankGraph g_;
};

}  // namespace

PrioritySorter::PrioritySorter(const Scheduler& scheduler) : scheduler_(scheduler) {
  RankGraphBuilder builder(scheduler);
  builder.AddDataFlowEdges();
  builder.AddActOrderEdges();
  builder.ChainSuperConvGroups();
  builder.JoinBatchWindows();
  const std::vector<uint32_t> consumers_first = ConsumersFirst(builder.graph());
  const std::vector<uint64_t> level = builder.Levels(consumers_first);
  const std::vector<uint32_t> position = builder.Positions(consumers_first);
  const std::vector<InstrId>& ids = builder.ids();
  topological_order_.reserve(ids.size());
  for (auto it = consumers_first.rbegin(); it != consumers_first.rend(); ++it) {
    if (*it < ids.size()) topological_order_.push_back(ids[*it]);
  }
  levels_.reserve(ids.size());
  for (uint32_t v = 0; v < ids.size(); ++v) levels_.emplace(ids[v], level[v]);
  priority_order_ = builder.Ranked(level, position);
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

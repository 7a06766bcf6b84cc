/*
 * Cuts a scheduled code into pieces that can be handled as partitions of their own. ScheduleSplit
 * collects instructions from the latest end backwards and closes each piece over its convolution
 * groups and unassigned predecessors. CreatePartition then copies a piece's instructions and puts
 * dummy loads and stores where buffers cross its border. The outer CreatePartitions gives each
 * piece its share of the solution and checks that the totals match the input, which relies on no
 * group being torn apart.
 */
#include "virtual/scheduling/code_partitioning.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <utility>
#include <variant>

#include "io/file_replace.h"
#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/def_use_graph.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/span_table.h"

namespace ruvo::compile::schedule::partitioning {
namespace {

using buffer::Buffer;
using buffer::DATA;
using buffer::WEIGHT;
using buffer::XBuf;
using instructions::InstrId;
using Set = std::set<InstrId>;

// Lower limit for the number of instructions a piece collects before it is closed; the last pieces
// can still be smaller.
constexpr int64_t kMinPieceSize = 200;

// These kinds never start a piece. They join as predecessors of an instruction that needs them, or
// end up in the rest.
bool IsLoad(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::LoadWeight>(instruction) ||
         std::holds_alternative<instructions::LoadTile>(instruction) ||
         std::holds_alternative<instructions::FillTile>(instruction);
}

// Grows pieces of one partition; an instruction joins at most one piece.
class Splitter {
 public:
  // Only references are kept, so the arguments must outlive the splitter. The data flow graph is
  // built once and serves all pieces.
  Splitter(const Code& code, const Solution& solution, const SuperConvTable& super_conv,
           const SuperConvGroupTable& super_conv_groups, const CompTraitsTable& comp_traits)
      : code_(code),
        solution_(solution),
        super_conv_(super_conv),
        super_conv_groups_(super_conv_groups),
        comp_traits_(comp_traits),
        def_use_(code) {}

  // Whole super-convolution and interconnect groups of the convolutions in
  // the piece, then the unassigned instructions they depend on, until the
  // predecessors bring no further convolution.
  void Close(Set& piece) {
    // A pulled predecessor can be a convolution whose group is not yet in the piece, so the groups
    // are closed again. This ends because each further round needs a newly assigned convolution.
    do {
      CloseOverGroups(piece);
    } while (PullPredecessors(piece));
  }

  // Whether the instruction may join the piece; then it has joined.
  bool Join(InstrId id, Set& piece) { return assigned_.insert(id).second && piece.insert(id).second; }

  const Set& assigned() const { return assigned_; }

 private:
  // The super-convolutions that must stay together with this convolution: its own alone when the
  // group is 0, else all members of the group. The pointers lead into the super-convolution table.
  std::vector<const SuperConv*> GroupOf(InstrId conv) const {
    const auto traits = comp_traits_.find(conv);
    if (traits == comp_traits_.end()) {
      throw std::out_of_range("convolution " + instructions::to_string(conv) +
                              " has no CompTraits");
    }
    const SuperConv& own = super_conv_.at(traits->second.super_conv_id);
    if (own.group == 0) return {&own};
    std::vector<const SuperConv*> group;
    for (const SuperConvId member : super_conv_groups_.at(own.group).members) {
      group.push_back(&super_conv_.at(member));
    }
    return group;
  }

  // Repeats both walks until neither adds a convolution or merge, because an interconnect group
  // can bring in a convolution of another super-convolution group, and the other way round.
  void CloseOverGroups(Set& piece) {
    for (bool again = true; again;) {
      again = false;
      // Members that join during a walk are visited in it when they sort
      // after the current one.
      for (const InstrId id : piece) {
        // Join inserts into the set being walked, which is allowed because inserting into a
        // std::set leaves its iterators valid.
        if (!IsConv(code_, id)) continue;
        for (const SuperConv* sc : GroupOf(id)) {
          for (const InstrId conv : sc->convs) again |= Join(conv, piece);
          // A new act asks for no further round: the merges that use it are collected right below.
          for (const InstrId act : sc->acts) Join(act, piece);
          for (const InstrId act : sc->acts) {
            const auto [first, last] = def_use_.uses.equal_range(act);
            for (auto use = first; use != last; ++use) {
              if (std::holds_alternative<instructions::MergeSubTiles>(code_(use->second))) {
                // A merge assembles its inputs in one destination, so it goes with the act that
                // feeds it. Its other inputs follow as predecessors if still unassigned.
                again |= Join(use->second, piece);
              }
            }
          }
        }
      }
      for (const InstrId id : piece) {
        if (!IsConv(code_, id)) continue;
        const auto group = solution_.interconnect_group_of.find(id);
        if (group == solution_.interconnect_group_of.end()) continue;
        for (const InstrId conv : solution_.interconnect_groups.at(group->second).convs) {
          again |= Join(conv, piece);
        }
      }
    }
  }

  // Every unassigned instruction on which something in the piece depends,
  // directly or through others: the walk back over the data flow answers
  // what a transitive closure would, without its quadratic memory. True
  // when a convolution joined.
  bool PullPredecessors(Set& piece) {
    // The walk starts from all members and also passes through instructions of other pieces, but
    // only unassigned ones are collected. Already seen instructions are not pushed again, so
    // shared predecessors cost one visit.
    std::vector<InstrId> stack(piece.begin(), piece.end());
    Set seen(piece.begin(), piece.end());
    Set pulled;
    while (!stack.empty()) {
      const InstrId id = stack.back();
      stack.pop_back();
      const auto [first, last] = def_use_.defs.equal_range(id);
      for (auto def = first; def != last; ++def) {
        if (!seen.insert(def->second).second) continue;
        stack.push_back(def->second);
        if (!assigned_.contains(def->second)) pulled.insert(def->second);
      }
    }
    bool conv = false;
    for (const InstrId id : pulled) {
      Join(id, piece);
      // A new convolution may belong to groups that are not complete yet, which is why Close has
      // to hear of it.
      conv |= IsConv(code_, id);
    }
    return conv;
  }

  const Code& code_;
  const Solution& solution_;
  const SuperConvTable& super_conv_;
  const SuperConvGroupTable& super_conv_groups_;
  const CompTraitsTable& comp_traits_;
  DefUseGraph def_use_;
  Set assigned_;
};

// Inserts a placeholder for a data or weight buffer and returns true; for any other kind it
// inserts nothing and returns false.
template <template <class> class Placeholder>
bool AddPlaceholder(const XBuf& buf, Code& code, Code::Position position) {
  const auto make = [&](auto typed) {
    Placeholder<decltype(typed)> placeholder;
    placeholder.id = code.id_gen()->NewInstrId();
    // A placeholder type with a dest field produces the buffer; one without it consumes the buffer
    // through source and orig_source.
    if constexpr (requires { placeholder.dest; }) {
      placeholder.dest = typed;
    } else {
      placeholder.source = typed;
      placeholder.orig_source = typed;
    }
    code.insertAt(placeholder, position);
  };
  if (const auto* data = std::get_if<Buffer<DATA>>(&buf)) {
    make(*data);
    return true;
  }
  if (const auto* weight = std::get_if<Buffer<WEIGHT>>(&buf)) {
    make(*weight);
    return true;
  }
  return false;
}

// The piece's listing: every line "id | text", batches showing the piece.
std::string Listing(const Code& code, int32_t k) {
  std::ostringstream text;
  for (const InstrId id : code) {
    // A copy, so that setting the batch for the listing leaves the piece's code untouched.
    auto instruction = code(id);
    std::visit([k](auto& record) { record.batch = k; }, instruction);
    text << id << " | " << instruction << "\n";
  }
  return text.str();
}

}  // namespace

std::vector<Set> ScheduleSplit(const schedule::Partition& input, unsigned int n) {
  return ScheduleSplit(input.code(), input.InstructionSpan(), input.solution(), input.super_conv(),
                       input.super_conv_groups(), input.comp_traits(), n);
}

std::vector<Set> ScheduleSplit(const Code& code, const SpanTable& spans,
                               const Solution& solution, const SuperConvTable& super_conv,
                               const SuperConvGroupTable& super_conv_groups,
                               const CompTraitsTable& comp_traits, unsigned int n) {
  RUVO_CHECK_GE(n, 1u) << "pieces asked for";
  std::vector<std::pair<InstrId, Span>> by_end;
  for (const auto& [id, span] : spans) {
    // Instructions without a span are not candidates either; like loads they come in through
    // predecessors or the rest.
    if (!IsLoad(code(id))) by_end.emplace_back(id, span);
  }
  // n sets a target size, not an exact count. With 1000 candidates, n = 4 gives 250 per piece,
  // while n = 10 gives 100, raised to 200, and so at most five pieces besides the rest.
  const int64_t size = std::max<int64_t>(static_cast<int64_t>(by_end.size() / n), kMinPieceSize);
  // Taken from the back: ascending end, equal ends in ascending id.
  std::sort(by_end.begin(), by_end.end(), [](const auto& a, const auto& b) {
    // Ids 3 and 7 with the same end are sorted as 7, 3, so the back yields 3 first.
    return b.second.end < a.second.end || (b.second.end == a.second.end && b.first < a.first);
  });

  Splitter splitter(code, solution, super_conv, super_conv_groups, comp_traits);
  std::vector<Set> pieces;
  while (!by_end.empty()) {
    Set piece;
    // Candidates that an earlier closure already assigned fail to join and are dropped without
    // counting. Closing afterwards can take the piece well beyond size.
    while (static_cast<int64_t>(piece.size()) < size && !by_end.empty()) {
      splitter.Join(by_end.back().first, piece);
      by_end.pop_back();
    }
    splitter.Close(piece);
    // A piece stays empty when all remaining candidates were already assigned.
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  // Whatever no piece claimed forms a last piece, so each instruction of the code lands in exactly
  // one.
  Set rest;
  for (const InstrId id : code) {
    if (!splitter.assigned().contains(id)) rest.insert(id);
  }
  if (!rest.empty()) pieces.push_back(std::move(rest));
  return pieces;
}

// Appends to out, which should come in empty. The ledger covers the whole code, not the piece,
// because the border depends on producers and consumers outside it.
void CreatePartition(const Code& code, const Set& piece, Piece& out) {
  BufferLedger ledger;
  ledger.Populate(code);
  auto& [piece_code, border] = out;
  for (const InstrId id : code) {
    if (piece.contains(id)) piece_code.insertAt(code(id), piece_code.end());
  }
  static const std::vector<InstrId> kNone;
  // A root that nobody produces or consumes has no entry in the table, so the shared empty list
  // stands in and the returned reference stays valid.
  const auto list = [&kNone = kNone](const auto& table, const XBuf& root) -> const auto& {
    const auto it = table.find(root);
    return it == table.end() ? kNone : it->second;
  };
  // With in true, asks whether one of the ids lies in the piece; with false, whether one lies
  // outside. An empty list gives false for both.
  const auto any_in = [&piece](const std::vector<InstrId>& ids, bool in) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](InstrId id) { return piece.contains(id) == in; });
  };
  std::vector<XBuf> incoming, outgoing;
  for (const XBuf& root : ledger.roots) {
    const auto& producers = list(ledger.producers, root);
    const auto& consumers = list(ledger.consumers, root);
    // If x is written in piece 0 and read in pieces 0 and 1, it is outgoing for 0 and incoming for
    // 1. A root with producers and consumers on both sides is both, and gets a load and a store.
    if (any_in(consumers, true) && any_in(producers, false)) incoming.push_back(root);
    if (any_in(producers, true) && any_in(consumers, false)) outgoing.push_back(root);
  }
  for (const XBuf& buf : incoming) {
    border.insert(buf);
    // Each in front of the one before: descending buffer order.
    AddPlaceholder<instructions::DummyLoad>(buf, piece_code, piece_code.begin());
  }
  for (const XBuf& buf : outgoing) {
    // The border also records roots for which AddPlaceholder inserts nothing, such as
    // accumulators.
    border.insert(buf);
    AddPlaceholder<instructions::DummyStore>(buf, piece_code, piece_code.end());
  }
}

std::vector<Piece> CreatePartitions(const Code& code, Random&, const Split& split) {
  std::vector<Piece> pieces;
  for (const Set& set : split()) {
    // The piece draws its ids from the generator of the input code, which also numbers the
    // placeholders.
    pieces.emplace_back(Code(code.id_gen()), std::set<XBuf>{});
    CreatePartition(code, set, pieces.back());
  }
  return pieces;
}

std::vector<schedule::Partition> CreatePartitions(const schedule::Partition& input, Random& random,
                                                  int n, const std::string& name) {
  RUVO_CHECK_GE(n, 1) << "pieces asked for";
  const std::vector<Piece> pieces = CreatePartitions(
      input.code(), random, [&] { return ScheduleSplit(input, static_cast<unsigned int>(n)); });
  for (size_t k = 0; k < pieces.size(); ++k) {
    // Not being able to write a listing is no error.
    io::WriteFileReplacing(io::SafeFileName(name) + "_partition" + std::to_string(k) + ".code",
                           Listing(std::get<Code>(pieces[k]), static_cast<int32_t>(k)));
  }
  std::vector<schedule::Partition> partitions;
  size_t super_convs = 0, groups = 0, spread = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const auto& [code, border] = pieces[k];
    partitions.emplace_back(code, input.name(), input.arch(), input.config(),
                            input.instance_id_gen(), input.super_conv(), input.super_conv_groups(),
                            input.comp_traits(), input.random());
    schedule::Partition& partition = partitions.back();
    // The partition must exist before its share of the solution can be derived, since the call
    // takes it as an argument.
    partition.solution() = Partition(input.solution(), partition);
    // Set after the assignment above, which would otherwise replace it.
    partition.solution().fixed_bank_assignment = border;
    partition.set_index(static_cast<int32_t>(k));
    // Each convolution of an interconnect group must be in the same piece; this checks what
    // CloseOverGroups set out to achieve.
    for (const auto& [id, group] : partition.solution().interconnect_groups) {
      for (const InstrId conv : group.convs) {
        RUVO_CHECK(partition.code().contains(conv)) << "whole ic group is not part of partition "
                                                    << "group: " << id << " type: " << group.type;
      }
    }
    super_convs += partition.solution().super_conv_order.size();
    groups += partition.solution().interconnect_groups.size();
    spread += partition.solution().spread_super_convs.size();
  }
  // An entry lost between pieces, or counted in two of them, shifts a sum away from the input's
  // count.
  RUVO_CHECK(super_convs == input.solution().super_conv_order.size());
  RUVO_CHECK(groups == input.solution().interconnect_groups.size());
  RUVO_CHECK(spread == input.solution().spread_super_convs.size());
  return partitions;
}

}  // namespace ruvo::compile::schedule::partitioning

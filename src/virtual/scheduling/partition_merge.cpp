/*
 * Narrows a solution to the entries one piece of code needs, and folds the solutions and codes of
 * several pieces into one partition. Slicing picks entries by instruction, by the first
 * convolution of a super convolution, or by root buffer. Merging takes the pieces in list order,
 * so on a shared key the earlier piece stands, except that the group sets of a buffer are united.
 * Slices and merged solutions hold the same interconnect-group id generator, which merging checks.
 */
#include "virtual/scheduling/partition_merge.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>

#include "ir/internal_check.h"
#include "virtual/scheduling/partition.h"

namespace ruvo::compile::schedule::partitioning {
namespace {

using buffer::XBuf;
using instructions::InstrId;

// Weight and data placeholders are separate alternatives of the variant, so each needs its own
// test; one left out here or in IsDummyStore would survive merging.
bool IsDummyLoad(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::DummyLoad<buffer::Buffer<buffer::WEIGHT>>>(
             instruction) ||
         std::holds_alternative<instructions::DummyLoad<buffer::Buffer<buffer::DATA>>>(instruction);
}

bool IsDummyStore(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::DummyStore<buffer::Buffer<buffer::WEIGHT>>>(
             instruction) ||
         std::holds_alternative<instructions::DummyStore<buffer::Buffer<buffer::DATA>>>(
             instruction);
}

// The convolution that decides to which piece a super convolution belongs.
InstrId FirstConvolution(const Solution& solution, SuperConvId sc) {
  const auto& order = solution.super_conv_order.at(sc);
  // Gives an empty list the same exception type that at() throws for an unknown id, and keeps
  // front() from running on an empty container.
  if (order.empty()) {
    throw std::out_of_range("super convolution " + std::to_string(sc) + " has no convolution");
  }
  return order.front();
}

// Serves maps and sets alike: keep receives the element as stored, a key-value pair for a map, the
// bare id for a set such as interconnect_followers.
template <class Map, class Keep>
Map Filtered(const Map& map, Keep keep) {
  Map kept;
  for (const auto& entry : map) {
    if (keep(entry)) kept.insert(entry);
  }
  return kept;
}

// insert leaves a key that is already present alone, which is what lets the first solution win in
// Merge; an overwriting assignment would reverse that.
template <class Map>
void InsertMissing(Map& into, const Map& from) {
  for (const auto& entry : from) into.insert(entry);
}

}  // namespace

bool isPartitionDummyInstruction(const Code& code, InstrId id) {
  const auto& instruction = code(id);
  return IsDummyLoad(instruction) || IsDummyStore(instruction);
}

// The lists are built by appending, so the order of the steps is their order. With placeholder
// load 1, placeholder store 9 and a load_store_order of 3, 5, 7, a piece holding 1, 3, 7 and 9
// gets 1, 3, 7, 9. The class is written schedule::Partition because the plain name means this
// function here.
Solution Partition(const Solution& solution, const schedule::Partition& piece) {
  const Code& code = piece.code();
  const std::vector<XBuf>& roots = piece.buffer_ledger().roots;  // ascending
  const auto in_piece = [&code](InstrId id) { return code.contains(id); };
  const auto is_root = [&roots](const XBuf& buf) {
    return std::binary_search(roots.begin(), roots.end(), buf);
  };
  // A super convolution goes whole to the piece with its first convolution, even if others lie
  // elsewhere. Its spread, unit and order entries must share this test, or a piece could hold a
  // unit without the matching order.
  const auto first_in_piece = [&](SuperConvId sc) {
    return in_piece(FirstConvolution(solution, sc));
  };

  Solution slice;
  for (const InstrId id : code) {
    if (!IsDummyLoad(code(id))) continue;
    slice.load_store_order.push_back(id);
    slice.non_conv_unit_of[id] = Unit{Module::LOAD_TILE, 0};
  }
  slice.spread_super_convs = Filtered(
      solution.spread_super_convs, [&](const auto& entry) { return first_in_piece(entry.first); });
  slice.interconnect_followers = Filtered(solution.interconnect_followers, in_piece);
  slice.interconnect_group_of = Filtered(
      solution.interconnect_group_of, [&](const auto& entry) { return in_piece(entry.first); });
  // One convolution inside is enough, so a group spanning two pieces enters both slices with its
  // full entry; merging keeps the first copy.
  slice.interconnect_groups =
      Filtered(solution.interconnect_groups, [&](const auto& entry) {
        return std::any_of(entry.second.convs.begin(), entry.second.convs.end(), in_piece);
      });
  // Must run after slice.interconnect_groups is filled, since it keeps just the groups found
  // there. A buffer left with none gets no entry instead of an empty set.
  for (const auto& [buf, groups] : solution.interconnect_groups_of_buffer) {
    const auto kept = Filtered(
        groups, [&](InterconnectGroupId g) { return slice.interconnect_groups.contains(g); });
    if (!kept.empty()) slice.interconnect_groups_of_buffer.emplace(buf, kept);
  }
  std::copy_if(solution.load_store_order.begin(), solution.load_store_order.end(),
               std::back_inserter(slice.load_store_order), in_piece);
  for (const AnyId& element : solution.compute_order) {
    if (in_piece(std::get<InstrId>(element))) slice.compute_order.push_back(element);
  }
  for (const InstrId id : code) {
    if (const auto unit = solution.non_conv_unit_of.find(id);
        unit != solution.non_conv_unit_of.end()) {
      slice.non_conv_unit_of[id] = unit->second;
    }
  }
  slice.super_conv_unit_of = Filtered(
      solution.super_conv_unit_of, [&](const auto& entry) { return first_in_piece(entry.first); });
  slice.bank_of =
      Filtered(solution.bank_of, [&](const auto& entry) { return is_root(entry.first.id); });
  slice.super_conv_order = Filtered(
      solution.super_conv_order, [&](const auto& entry) { return first_in_piece(entry.first); });
  slice.instances_of =
      Filtered(solution.instances_of, [&](const auto& entry) { return is_root(entry.first); });
  // Has to follow the filling of both orders, or these stores would precede the work of the piece.
  // The placeholder loads, by contrast, stay out of compute_order.
  for (const InstrId id : code) {
    if (!IsDummyStore(code(id))) continue;
    slice.load_store_order.push_back(id);
    slice.non_conv_unit_of[id] = Unit{Module::STORE_TILE, 0};
    slice.compute_order.push_back(id);
  }
  slice.interconnect_group_id_gen = solution.interconnect_group_id_gen;
  return slice;
}

// Fields not set here, such as waiting times and conflicts, keep their defaults until Schedule
// replays the result.
Solution Merge(const Solution& first, const Solution& second, const std::set<InstrId>& placeholders) {
  RUVO_CHECK(first.interconnect_group_id_gen == second.interconnect_group_id_gen)
      << "id gens should be same shared pointer";
  Solution merged;
  for (const Solution* part : {&first, &second}) {
    const Solution& s = *part;
    // In id order, so that the table fills the same way on every run.
    std::vector<std::pair<InstrId, Unit>> units(s.non_conv_unit_of.begin(),
                                                s.non_conv_unit_of.end());
    std::sort(units.begin(), units.end());
    for (const auto& [id, unit] : units) {
      if (!placeholders.contains(id)) merged.non_conv_unit_of.insert({id, unit});
    }
    InsertMissing(merged.super_conv_unit_of, s.super_conv_unit_of);
    InsertMissing(merged.bank_of, s.bank_of);
    InsertMissing(merged.super_conv_order, s.super_conv_order);
    InsertMissing(merged.interconnect_group_of, s.interconnect_group_of);
    InsertMissing(merged.interconnect_groups, s.interconnect_groups);
    InsertMissing(merged.spread_super_convs, s.spread_super_convs);
    InsertMissing(merged.instances_of, s.instances_of);
    // A buffer can have groups in both solutions; InsertMissing would drop those of the second.
    for (const auto& [buf, groups] : s.interconnect_groups_of_buffer) {
      merged.interconnect_groups_of_buffer[buf].insert(groups.begin(), groups.end());
    }
    merged.interconnect_followers.insert(s.interconnect_followers.begin(),
                                         s.interconnect_followers.end());
    for (const AnyId& element : s.compute_order) {
      if (!placeholders.contains(std::get<InstrId>(element))) merged.compute_order.push_back(element);
    }
    merged.load_store_order.insert(merged.load_store_order.end(), s.load_store_order.begin(),
                                   s.load_store_order.end());
  }
  merged.interconnect_group_id_gen = first.interconnect_group_id_gen;
  return merged;
}

Code Merge(const std::vector<const Code*>& codes) {
  if (codes.empty()) throw std::invalid_argument("Merge needs at least one code");
  Code merged(codes.front()->id_gen());
  for (const Code* code : codes) {
    for (const InstrId id : *code) {
      if (!isPartitionDummyInstruction(*code, id)) merged.insertAt((*code)(id), merged.end());
    }
  }
  return merged;
}

schedule::Partition Merge(const std::vector<schedule::Partition>& pieces) {
  if (pieces.empty()) throw std::invalid_argument("Merge needs at least one partition");
  Solution solution;
  // The running solution starts empty but must already carry the shared generator, or the check in
  // the first Merge would fail.
  solution.interconnect_group_id_gen = pieces.front().solution().interconnect_group_id_gen;
  std::vector<const Code*> codes;
  for (const schedule::Partition& piece : pieces) {
    std::set<InstrId> placeholders;
    for (const InstrId id : piece.code()) {
      if (isPartitionDummyInstruction(piece.code(), id)) placeholders.insert(id);
    }
    solution = Merge(solution, piece.solution(), placeholders);
    codes.push_back(&piece.code());
  }
  const schedule::Partition& first = pieces.front();
  schedule::Partition merged(Merge(codes), first.name(), first.arch(), first.config(),
                             first.instance_id_gen(), first.super_conv(), first.super_conv_groups(),
                             first.comp_traits(), first.random());
  // Nothing is replayed here, so Schedule has to run before the merged partition is asked for
  // times.
  merged.solution() = solution;
  return merged;
}

}  // namespace ruvo::compile::schedule::partitioning

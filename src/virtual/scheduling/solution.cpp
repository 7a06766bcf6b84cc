/*
 * Gives buffer instances their banks, adds copies of buffers that are read at the same time, and
 * cuts super convolutions into interconnect groups on descending units. Spread fills the group
 * tables through FormGroups, ClearSpread empties them again, and both can end by re-banking the
 * grouped buffers. The randomised bank searches share two clash tests, one against the ledger's
 * incompatible buffers and one against buffers read together by a group, so the ledger must be
 * populated and hold the group constraints first. The group tables, the per-buffer group index,
 * the followers and the units describe one state and must change together.
 */
#include "virtual/scheduling/solution.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/live_pieces.h"
#include "virtual/scheduling/random.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using instructions::InterconnectType;
using instructions::VirtualInstruction;

bool IsData(const XBuf& buf) { return std::holds_alternative<buffer::Buffer<buffer::DATA>>(buf); }
bool IsWeight(const XBuf& buf) {
  return std::holds_alternative<buffer::Buffer<buffer::WEIGHT>>(buf);
}

// The reduction chain runs its members as one scan: they must read alike,
// only from other buffers.
bool ReadAlike(const std::vector<InstrId>& convs, const Solution::Code& code) {
  // A field added to this key narrows what can be grouped, both in Spread and in Groupable.
  const auto key = [&](InstrId id) {
    const auto& c = std::get<instructions::Convolution>(code(id));
    return std::make_tuple(c.toh, c.tow, c.tih, c.tiw, c.tpad, c.lpad, c.kh, c.kw, c.ys, c.xs, c.zero_point,
                           c.signed_input, c.dil_h, c.dil_w, c.inStride, c.is_small);
  };
  // Comparing with the first member is enough because equality is transitive. An empty list gives
  // true without touching front().
  return std::all_of(convs.begin(), convs.end(), [&](InstrId id) { return key(id) == key(convs.front()); });
}

// Kinds a spread leaves whole. The zeros a transposed chain starts from are
// a plain convolution: every member is asked.
bool LeftWhole(const std::vector<InstrId>& convs, const Solution::Code& code) {
  // One such member is enough to keep the whole super convolution from being spread.
  return std::any_of(convs.begin(), convs.end(), [&](InstrId id) {
    const VirtualInstruction& conv = code(id);
    return IsSmallChannel(conv) || IsDilation(conv) || IsTransposed(conv);
  });
}

}  // namespace

bool IsSmallChannel(const VirtualInstruction& instruction) {
  const auto* conv = std::get_if<instructions::Convolution>(&instruction);
  return conv != nullptr && conv->is_small;
}

bool IsDilation(const VirtualInstruction& instruction) {
  const auto* conv = std::get_if<instructions::Convolution>(&instruction);
  return conv != nullptr && (conv->dil_h > 1 || conv->dil_w > 1);
}

bool IsTransposed(const VirtualInstruction& instruction) {
  const auto* conv = std::get_if<instructions::Convolution>(&instruction);
  return conv != nullptr && conv->is_transposed;
}

// A fixed buffer passes when the instance has no bank yet or is given the bank it already holds,
// so repeating an assignment is harmless.
void Solution::AssignBank(const BufInstance& buffer, const Bank& bank) {
  RUVO_CHECK(!bank_of.contains(buffer) || bank_of.at(buffer) == bank ||
             !fixed_bank_assignment.contains(buffer.id))
      << "new bank assignment of fixed buffer " << buffer.id << "|" << buffer.dup
      << " is not allowed";
  bank_of[buffer] = bank;
}

// Banks are compared as memory and index together, so data bank 3 and weight bank 3 do not clash.
// Every instance of a listed buffer needs an entry in bank_of, otherwise the lookup throws.
bool Solution::IsIncompatible(const BufInstance& buffer, const Bank& bank,
                              const BufferLedger& ledger) const {
  for (const XBuf& other : ledger.incompatible.at(buffer.id)) {
    for (const auto dup : instances_of.at(other)) {
      if (bank_of.at({other, dup}) == bank) return true;
    }
  }
  return false;
}

bool Solution::AnyDuplicateHasSameBank(const XBuf& buf, const Bank& bank,
                                       const BufInstance& excluded) const {
  for (const auto dup : instances_of.at(buf)) {
    const BufInstance instance{buf, dup};
    // The comparison covers buffer and instance number, so an instance of another buffer with the
    // same number is still tested.
    if (instance == excluded) continue;
    if (bank_of.at(instance) == bank) return true;
  }
  return false;
}

std::set<XBuf> Solution::BuffersReadTogether(const XBuf& buf, const Code& code) const {
  // Starting with the buffer itself keeps its own copies in different banks even when it belongs
  // to no group.
  std::set<XBuf> together{buf};
  if (const auto groups = interconnect_groups_of_buffer.find(buf);
      groups != interconnect_groups_of_buffer.end()) {
    for (const auto g : groups->second) {
      // The group index and the group table must agree here: an id left in the index after its
      // group was erased would make this lookup throw.
      for (const InstrId conv : interconnect_groups.at(g).convs) {
        for (const XBuf& source : instructions::GetSources(code(conv))) {
          // The index is filled from all sources of a convolution, so other kinds of buffer are
          // filtered out here.
          if (IsData(source) || IsWeight(source)) together.insert(source);
        }
      }
    }
  }
  return together;
}

// The instance being placed is excluded throughout, so the bank it holds now does not count
// against itself.
bool Solution::AnyDuplicateOfAnyBufHasSameBank(const BufInstance& buffer, const Bank& bank,
                                               const Code& code) const {
  for (const XBuf& buf : BuffersReadTogether(buffer.id, code)) {
    if (AnyDuplicateHasSameBank(buf, bank, buffer)) return true;
  }
  return false;
}

// Reads come from the ledger, which must have been populated from the same code; a convolution
// missing there throws.
std::set<XBuf> Solution::GetAllParallelDataBuffers(const BufferLedger& ledger) const {
  std::set<XBuf> buffers;
  for (const auto& [id, group] : interconnect_groups) {
    if (group.convs.size() < 2) continue;
    for (const InstrId conv : group.convs) {
      for (const XBuf& buf : ledger.reads.at(conv)) {
        if (IsData(buf)) buffers.insert(buf);
      }
    }
  }
  return buffers;
}

std::set<XBuf> Solution::GetAllParallelWeightBuffers(const BufferLedger& ledger) const {
  std::set<XBuf> buffers;
  for (const auto& [id, group] : interconnect_groups) {
    if (group.convs.size() < 2) continue;
    for (const InstrId conv : group.convs) {
      for (const XBuf& buf : ledger.reads.at(conv)) {
        if (IsWeight(buf)) buffers.insert(buf);
      }
    }
  }
  return buffers;
}

void Solution::InsertParallelConstraintsInBufferLedger(BufferLedger& ledger) const {
  for (const auto& [id, group] : interconnect_groups) {
    if (group.convs.size() == 1) continue;
    // Data and weights are collected apart because they live in different memories and never
    // compete for a bank. The sets start anew for each group, so buffers of different groups are
    // not forced apart here.
    std::set<XBuf> data, weights;
    for (const InstrId conv : group.convs) {
      for (const XBuf& buf : ledger.reads.at(conv)) {
        if (IsData(buf)) data.insert(buf);
        if (IsWeight(buf)) weights.insert(buf);
      }
    }
    ledger.AddParallelDataBuffers(data);
    ledger.AddParallelWeightBuffers(weights);
  }
}

// Searches greedily without backtracking: each instance takes the first bank that passes the clash
// tests, and later instances have to fit around it. Instances not reached yet still block with
// their old banks, so a failure depends on the shuffle and does not prove that no assignment
// exists.
bool Solution::assign_banks(const Code& code, const BufferLedger& ledger, Random& random,
                            const std::set<XBuf>& buffers, int32_t n, int32_t first) {
  std::vector<int32_t> banks;
  // With n = 4 and first = 8 the candidates are banks 8 to 11. When n is 0 the list stays empty,
  // the search loop below never runs, and the first instance makes the call return false.
  for (int64_t i = 0; i < n; ++i) banks.push_back(static_cast<int32_t>(first + i));
  // The shuffle comes before the test for an empty set, so a call without buffers draws from the
  // generator just as one with buffers does.
  Shuffle(banks, random.engine());
  if (buffers.empty()) return true;
  // The cursor carries on from one instance to the next instead of starting over, which spreads
  // the instances over the banks before any is reused.
  size_t cursor = 0;
  for (const XBuf& buf : buffers) {
    for (const auto dup : instances_of.at(buf)) {
      const BufInstance instance{buf, dup};
      const Bank current = bank_of.at(instance);
      bool placed = false;
      for (int32_t tried = 0; tried < n && !placed; ++tried) {
        const Bank candidate{std::get<Memory>(current), banks[cursor]};
        cursor = (cursor + 1) % banks.size();
        if (IsIncompatible(instance, candidate, ledger) ||
            AnyDuplicateOfAnyBufHasSameBank(instance, candidate, code)) {
          continue;
        }
        // A fixed buffer accepts nothing but its present bank, which also keeps the check in
        // AssignBank from firing. If that bank lies outside the window, the whole call fails.
        if (fixed_bank_assignment.contains(buf) && candidate != current) continue;
        AssignBank(instance, candidate);
        placed = true;
      }
      if (!placed) return false;
    }
  }
  return true;
}

bool Solution::AssignBanksForParallelBuffers(const Code& code, BufferLedger& ledger,
                                             Random& random, std::set<XBuf> bufs, int32_t n,
                                             bool data, int32_t window) {
  // This counts buffers and not their instances, so passing it does not promise a bank for every
  // copy.
  if (static_cast<int64_t>(n) < static_cast<int64_t>(bufs.size())) return false;
  // Populate has to come first, since the group constraints are derived from the reads it records.
  ledger.Populate(code);
  InsertParallelConstraintsInBufferLedger(ledger);
  if (data) {
    ledger.AddParallelDataBuffers(bufs);
  } else {
    ledger.AddParallelWeightBuffers(bufs);
  }
  // Windows follow each other in steps of n: with n = 8 and window = 2 the banks tried are 16 to
  // 23.
  return assign_banks(code, ledger, random, bufs, n, n * window);
}

bool Solution::AssignBanks(const Code& code, BufferLedger& ledger, const vyn::Arch& arch,
                           Random& random, int32_t window) {
  if (window < 0) {
    throw std::invalid_argument("Bank window must not be negative, got " + std::to_string(window));
  }
  ledger.Populate(code);
  InsertParallelConstraintsInBufferLedger(ledger);
  // Widened before adding one so that the largest window cannot overflow. With 16 banks and window
  // 1 there are 2 slices of 8, and banks 8 to 15 are used; with more slices than banks the slice
  // is empty and any grouped buffer fails.
  const int64_t slices = int64_t{window} + 1;
  const auto nd = static_cast<int32_t>(arch.data_mem_banks / slices);
  // Data goes first and is not rolled back, so a failure among the weights leaves the data buffers
  // on their new banks.
  if (!assign_banks(code, ledger, random, GetAllParallelDataBuffers(ledger), nd, window * nd)) {
    return false;
  }
  const auto nw = static_cast<int32_t>(arch.weight_mem_banks / slices);
  return assign_banks(code, ledger, random, GetAllParallelWeightBuffers(ledger), nw, window * nw);
}

bool Solution::AssignBanks(const Code& code, BufferLedger& ledger, const Spans& spans,
                           const vyn::Arch& arch) {
  ledger.Populate(code);
  std::map<XBuf, Span> live;
  for (const InstrId id : code) {
    // Merges are passed over before the span lookup, so they need no entry in spans and do not
    // lengthen the life of a buffer.
    if (std::holds_alternative<instructions::MergeSubTiles>(code(id))) continue;
    const Span& span = spans.at(id);
    for (const XBuf& buf : ledger.buffers_of.at(id)) {
      if (!IsData(buf) && !IsWeight(buf)) continue;
      const auto [it, fresh] = live.emplace(buf, span);
      if (!fresh) {
        // The range grows to cover every use, gaps included: uses at 2 to 5 and 9 to 12 give 2 to
        // 12, because the contents must survive in between.
        it->second = Span(std::min(it->second.start, span.start), std::max(it->second.end, span.end));
      }
    }
  }
  for (const auto& piece : LivePieces(std::vector<std::pair<XBuf, Span>>(live.begin(), live.end()))) {
    std::set<XBuf> data, weights;
    // Buffers live together need different banks only within one memory, hence two sets per piece.
    for (const XBuf& buf : piece) (IsData(buf) ? data : weights).insert(buf);
    ledger.AddParallelWeightBuffers(weights);
    ledger.AddParallelDataBuffers(data);
  }
  try {
    // The namespace qualifier is needed because the member functions of the same name hide the
    // free template. Results go to instance 0, which must already have a bank, since a missing
    // entry throws std::out_of_range and is not caught below.
    for (const auto& [buf, bank] :
         schedule::AssignBanks<XBuf>(ledger.parallel_weight_buffers, arch.weight_mem_banks, {})) {
      bank_of.at({buf, 0}) = Bank{Memory::WEIGHT_M, bank};
    }
    for (const auto& [buf, bank] :
         schedule::AssignBanks<XBuf>(ledger.adjacent_data_buffers, arch.data_mem_banks, {})) {
      bank_of.at({buf, 0}) = Bank{Memory::DATA_M, bank};
    }
  } catch (const NotEnoughBanks&) {
    return false;
  }
  return true;
}

void Solution::InitialDuplicates(const Code& code, BufferLedger& ledger, const Spans& spans,
                                 const vyn::Arch& arch, const SchedulerConfig& config,
                                 IdGen<BufInstance>& gen, Random& random) {
  // A duplication limit below 1 copies nothing, as 1 does.
  const int32_t most = std::min<int32_t>(config.max_data_duplication, arch.num_data_targets);
  if (most <= 1) return;
  const auto limit = static_cast<size_t>(most);
  ledger.Populate(code);
  InsertParallelConstraintsInBufferLedger(ledger);

  std::set<XBuf> candidates;
  for (const InstrId id : code) {
    if (!CanWriteDuplicates(code(id))) continue;
    for (const XBuf& dest : instructions::GetDestinations(code(id))) {
      // Candidates are kept under their alias root, the same key that the producer and consumer
      // lookups below use.
      candidates.insert(ledger.AliasOf(dest));
    }
  }
  // Drops buffers without instances or already at the limit, and those with even one producer that
  // cannot write duplicates, as that producer would leave the copies without its result.
  std::erase_if(candidates, [&](const XBuf& c) {
    const auto instances = instances_of.find(c);
    if (instances == instances_of.end() || instances->second.size() == limit) return true;
    const auto& producers = ledger.producers.at(c);
    return std::any_of(producers.begin(), producers.end(),
                       [&code](InstrId p) { return !CanWriteDuplicates(code(p)); });
  });

  for (const XBuf& c : candidates) {
    // Members of a group that shares this buffer read it as one.
    std::vector<std::pair<InstrId, Span>> readers;
    const auto consumers = ledger.consumers.find(c);  // none for a result nobody reads
    for (const InstrId r : consumers == ledger.consumers.end() ? std::vector<InstrId>{}
                                                               : consumers->second) {
      if (const auto g = interconnect_group_of.find(r); g != interconnect_group_of.end()) {
        const auto& group = interconnect_groups.at(g->second);
        const bool shares = (group.type == InterconnectType::SharedData && IsData(c)) ||
                            (group.type == InterconnectType::SharedWeight && IsWeight(c));
        // The last member stands for the whole group, and its span is the one counted. Three
        // convolutions sharing a data buffer count as one reader, while members of a wide-input
        // group count separately.
        if (shares && group.convs.back() != r) continue;
      }
      readers.emplace_back(r, spans.at(r));
    }
    size_t wanted = 1;
    // The largest piece tells how many copies are useful at once. Readers at 0 to 4, 2 to 6 and 5
    // to 9 overlap two at a time, so two copies are wanted, not three.
    for (const auto& piece : LivePieces(readers)) wanted = std::max(wanted, piece.size());
    wanted = std::min(wanted, limit);

    const bool weights = IsWeight(c);
    const Memory memory = weights ? Memory::WEIGHT_M : Memory::DATA_M;
    const int32_t bank_count = weights ? arch.weight_mem_banks : arch.data_mem_banks;
    std::vector<int32_t> order;
    for (int32_t bank = 0; bank < bank_count; ++bank) order.push_back(bank);
    Shuffle(order, random.engine());
    size_t cursor = 0;

    for (size_t k = 0; k < wanted; ++k) {
      auto& dups = instances_of.at(c);
      const bool existing = k < dups.size();
      // Instances already present are placed again first; after that new numbers are drawn.
      // Instances beyond the wanted count keep their banks.
      const BufInstance instance{c, existing ? dups[k] : gen.Next()};
      bool placed = false;
      for (int32_t tried = 0; tried < bank_count && !placed; ++tried) {
        const Bank candidate{memory, order[cursor]};
        cursor = (cursor + 1) % order.size();
        if (IsIncompatible(instance, candidate, ledger) ||
            AnyDuplicateOfAnyBufHasSameBank(instance, candidate, code)) {
          continue;
        }
        // A new instance is listed once a bank is found for it, so instances_of never names a copy
        // without an entry in bank_of, which the clash tests rely on.
        if (!existing) instances_of.at(c).push_back(instance.dup);
        bank_of[instance] = candidate;
        placed = true;
      }
      if (placed) continue;
      if (existing) throw std::logic_error("Couldn't assign bank for existing dup");
      // A new copy without a bank is simply given up, leaving fewer copies than wanted; further
      // ones would face the same occupied banks.
      break;
    }
  }
}

// Counts the run at the front and stops at the first other data buffer: A A A B A gives 3, and A B
// gives 0 because a run of one forms no group. The order must not be empty.
uint32_t Solution::WideKernelModeConvs(SuperConvId sc, const Code& code,
                                       const SchedulerConfig& config) const {
  const auto& order = super_conv_order.at(sc);
  if (!config.wide_kernel_mode) return 0;
  const auto data = std::get<instructions::Convolution>(code(order.front())).data_buf;
  uint32_t count = 0;
  for (const InstrId conv : order) {
    if (std::get<instructions::Convolution>(code(conv)).data_buf != data) break;
    ++count;
  }
  return count == 1 ? 0 : count;
}

// Fills groups of up to k in the order given, the first member on the unit itself and the next
// ones on the units below it: unit 3 with k = 4 uses units 3, 2, 1 and 0. The convolutions must
// not belong to a group yet, so an earlier spread has to be cleared first.
void Solution::FormGroups(const std::vector<InstrId>& convs, InterconnectType type,
                          const Unit& unit, int32_t k, const Code& code) {
  int64_t remaining_convs = static_cast<int64_t>(convs.size());
  RUVO_CHECK(remaining_convs > 1);
  int32_t c = 0;
  InterconnectGroupId group = 0;
  for (const InstrId conv : convs) {
    if (const auto it = interconnect_group_of.find(conv); it != interconnect_group_of.end()) {
      if (interconnect_groups.at(it->second).type != InterconnectType::None) {
        RUVO_INTERNAL()
            << "Check failed: InterconnectType(*it) == instructions::InterconnectType::None ";
      }
    }
    if (c == 0) {
      // A single convolution left over gets no group. This happens with k = 2 and an odd count;
      // for larger k the rule at the end of the loop prevents it.
      if (remaining_convs == 1) break;
      group = interconnect_group_id_gen->Next();
      interconnect_groups[group] = InterconnectConvGroup{group, type, {}};
    }
    interconnect_groups.at(group).convs.push_back(conv);
    interconnect_group_of.emplace(conv, group);
    non_conv_unit_of[conv] = Unit{unit.type, unit.id - c};
    if (unit.id - c < 0) RUVO_INTERNAL() << "Check failed: non_conv_unit_of.at(*it).id >= 0 ";
    // The first member keeps the unit of the super convolution, so it is not a follower.
    if (c != 0) {
      if (instructions::GetDestinations(code(conv)).size() != 1) {
        RUVO_INTERNAL() << "Check failed: GetDestinations(code(*it)).size() == 1 ";
      }
      interconnect_followers.insert(conv);
    }
    --remaining_convs;
    c = (c + 1) % k;
    // Two left that would split into one closing this group and one alone
    // form a group of their own.
    if (remaining_convs == 2 && c != 1 && c + 1 == k) c = 0;
    for (const XBuf& source : instructions::GetSources(code(conv))) {
      interconnect_groups_of_buffer[source].insert(group);
    }
  }
}

// Convolutions are grouped from the back of the order, so the last one issued gets the highest
// unit. The checks that can throw for a missing generator or a bad chain length stand before the
// first write to the solution.
bool Solution::Spread(SuperConvId sc, int32_t k, const Code& code, BufferLedger& ledger,
                      const vyn::Arch& arch, const SchedulerConfig& config, Random& random,
                      bool assign) {
  if (k < 2) return true;
  const Unit unit = super_conv_unit_of.at(sc);
  const std::vector<InstrId> order = super_conv_order.at(sc);
  if (order.size() < 2) return true;
  if (LeftWhole(order, code)) return true;
  k = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(k), order.size()));

  const uint32_t m = WideKernelModeConvs(sc, code, config);
  // The wide-kernel part is grouped only if it fits into one group.
  const bool kernel_groups = m > 0 && config.wide_kernel_mode && static_cast<uint32_t>(k) >= m;
  // With the order a b c d e and m = 2 this holds e d c. The leading m stay out even when they are
  // too many for a kernel group, and then remain without one.
  const std::vector<InstrId> input_part(order.rbegin(), order.rend() - m);
  const bool input_groups = config.wide_input_mode && input_part.size() > 1 && ReadAlike(input_part, code);
  if ((kernel_groups || input_groups) && interconnect_group_id_gen == nullptr) {
    throw std::logic_error("Spread needs an interconnect-group id generator");
  }
  if (assign && arch.reduction_chain_length < 1) {
    throw std::invalid_argument("Spread needs reduction_chain_length >= 1, got " +
                                std::to_string(arch.reduction_chain_length));
  }
  const size_t groups_before = interconnect_groups.size();
  if (kernel_groups) {
    FormGroups(std::vector<InstrId>(order.rend() - m, order.rend()), InterconnectType::WideKernel,
               unit, k, code);
  }
  if (input_groups) FormGroups(input_part, InterconnectType::WideInput, unit, k, code);
  if (interconnect_groups.size() == groups_before) return true;
  // An entry already present keeps its old count, so ClearSpread must have removed it before a
  // spread with another k.
  spread_super_convs.emplace(sc, k);
  if (!assign) return true;
  // Units of one reduction chain share a bank window: with a chain length of 4, units 0 to 3 use
  // window 0 and units 4 to 7 use window 1.
  return AssignBanks(code, ledger, arch, random, unit.id / arch.reduction_chain_length);
}

// Repeats the conditions of Spread without k, so a change to the grouping rules there must be made
// here too. A true result can still end without groups when k is smaller than the wide-kernel
// part.
bool Solution::Groupable(SuperConvId sc, const Code& code, const SchedulerConfig& config) const {
  if (config.shared_data_mode || config.shared_weight_mode || !(config.wide_input_mode || config.wide_kernel_mode)) {
    return true;
  }
  const std::vector<InstrId>& order = super_conv_order.at(sc);
  if (order.size() < 2 || LeftWhole(order, code)) return false;
  const uint32_t m = WideKernelModeConvs(sc, code, config);
  const std::vector<InstrId> input_part(order.rbegin(), order.rend() - m);
  return m > 0 || (config.wide_input_mode && input_part.size() > 1 && ReadAlike(input_part, code));
}

void Solution::ClearSpread(SuperConvId sc, const Code& code, BufferLedger& ledger,
                           const vyn::Arch& arch, Random& random, bool assign) {
  const std::vector<InstrId> order = super_conv_order.at(sc);
  // Group types are examined in a pass of their own, before the second loop starts to change the
  // tables.
  for (const InstrId conv_id : order) {
    const auto it = interconnect_group_of.find(conv_id);
    if (it == interconnect_group_of.end()) continue;
    const InterconnectType type = interconnect_groups.at(it->second).type;
    if (type != InterconnectType::None && type != InterconnectType::WideInput) {
      RUVO_INTERNAL() << "Check failed: InterconnectType(conv_id) == "
                         "instructions::InterconnectType::None || InterconnectType(conv_id) == "
                         "instructions::InterconnectType::WideInput ";
    }
  }
  for (const InstrId conv_id : order) {
    non_conv_unit_of[conv_id] = super_conv_unit_of[sc];
    if (instructions::GetDestinations(code(conv_id)).size() != 1) {
      RUVO_INTERNAL() << "Check failed: GetDestinations(code(conv_id)).size() == 1 ";
    }
    interconnect_followers.erase(conv_id);
    const auto it = interconnect_group_of.find(conv_id);
    if (it == interconnect_group_of.end()) continue;
    const InterconnectGroupId group = it->second;
    for (const XBuf& source : instructions::GetSources(code(conv_id))) {
      // Each member removes the group from its own sources, which together undoes what FormGroups
      // entered. The buffer keeps a possibly empty set.
      interconnect_groups_of_buffer[source].erase(group);
    }
    // Later members of the same group find it already erased, and erasing again does nothing.
    interconnect_groups.erase(group);
    interconnect_group_of.erase(it);
  }
  spread_super_convs.erase(sc);
  // The solution held banks for these buffers under more constraints; should
  // the shuffled re-assignment still fail, the Spread that follows in the
  // mutation reports it.
  if (assign) AssignBanks(code, ledger, arch, random, 0);
}

void Solution::CheckInterconnectGroups(int32_t n) const {
  if (n < 1) {
    throw std::invalid_argument("Interconnect groups are aligned to n >= 1 units, got " +
                                std::to_string(n));
  }
  std::set<InterconnectGroupId> used;
  for (const auto& [conv, id] : interconnect_group_of) {
    const auto group = interconnect_groups.find(id);
    if (group == interconnect_groups.end()) throw std::logic_error("IC group of insn not found");
    if (group->second.convs.size() < 2) throw std::logic_error("IC group size <= 1");
    int32_t highest = std::numeric_limits<int32_t>::min();
    for (const InstrId member : group->second.convs) {
      const auto unit = non_conv_unit_of.find(member);
      if (unit == non_conv_unit_of.end()) throw std::out_of_range("_Map_base::at");
      highest = std::max(highest, unit->second.id);
    }
    // The highest unit must close a block of n: for n = 4, units 5 to 7 pass and units 4 to 6
    // fail. The sum is widened so that the largest unit id cannot overflow.
    if ((int64_t{highest} + 1) % n != 0) throw std::logic_error("IC group not aligned");
    used.insert(id);
  }
  // Every id in used was found in the table, so equal sizes mean that no group is left without a
  // convolution pointing to it.
  if (used.size() != interconnect_groups.size()) throw std::logic_error("Unused IC groups found");
}

}  // namespace ruvo::compile::schedule

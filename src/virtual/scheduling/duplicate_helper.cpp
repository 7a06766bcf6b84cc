/*
 * Answers whether a bank already holds an instance of a buffer or of its related buffers, and
 * computes new banks from the spans of a finished run. The bank tests look only at the solution,
 * the code and the ledger's incompatible lists. AssignBanks folds the uses of an instance into one
 * live range, sorts the ranges of each memory by start and hands them to ColourAtWidth, which
 * walks time windows and lets ColourWindow fix colours that later windows must respect. A failed
 * window discards the whole attempt, and the next one starts uncoloured at half the width.
 */
#include "virtual/scheduling/duplicate_helper.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/partition.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using Ranges = std::vector<std::pair<BufInstance, Span>>;
using Colours = std::map<BufInstance, int32_t>;

bool IsDataOrWeight(const XBuf& buf) {
  const Memory memory = buffer::BufType(buf);
  return memory == Memory::DATA_M || memory == Memory::WEIGHT_M;
}

// Keeps one covering span per instance, so gaps between uses count as live: [2, 4] followed by [9,
// 12] becomes [2, 12], and the bank stays reserved from 5 to 8.
void Widen(std::map<BufInstance, Span>& live, const BufInstance& instance, const Span& span) {
  const auto [it, fresh] = live.emplace(instance, span);
  if (fresh) return;
  it->second.start = std::min(it->second.start, span.start);
  it->second.end = std::max(it->second.end, span.end);
}

// The colour of each range by its index, kNone while open.
constexpr int32_t kNone = -1;
using RangeColours = std::vector<int32_t>;

// Colours the instances of one window whose colour is still open; those
// coloured in earlier windows keep theirs and lend it to nobody here. Two
// open instances conflict when their ranges overlap: when one piece of the
// window's time holds both.
bool ColourWindow(const Ranges& ranges, const std::multimap<int64_t, size_t>& in_window,
                  int32_t banks, RangeColours& colours) {
  std::set<int32_t> used;
  std::vector<size_t> open;
  for (const auto& [end, index] : in_window) {
    if (colours[index] != kNone) {
      used.insert(colours[index]);
    } else {
      open.push_back(index);
    }
  }
  // Only overlapping open instances enter this map. One that overlaps no other open instance keeps
  // kNone, so a later window can still colour it.
  std::map<BufInstance, std::set<BufInstance>> conflicts;
  std::map<BufInstance, size_t> index_of;
  for (size_t i = 0; i < open.size(); ++i) {
    const auto& [a, a_span] = ranges[open[i]];
    for (size_t j = i + 1; j < open.size(); ++j) {
      const auto& [b, b_span] = ranges[open[j]];
      // Span ends are inclusive: [0, 4] and [4, 9] share cycle 4 and conflict, while [0, 4] and
      // [5, 9] do not.
      if (a_span.start > b_span.end || b_span.start > a_span.end) continue;
      conflicts[a].insert(b);
      conflicts[b].insert(a);
      index_of.emplace(a, open[i]);
      index_of.emplace(b, open[j]);
    }
  }
  // This test comes before the bank count: a window with nothing to colour succeeds even when
  // earlier colours fill every bank.
  if (conflicts.empty()) return true;
  // A negative bank count is raised to 0 before the cast, which would otherwise make it huge; with
  // 0 banks any conflict fails the window.
  if (used.size() >= static_cast<size_t>(std::max(banks, 0))) return false;
  try {
    for (const auto& [instance, colour] : schedule::AssignBanks(conflicts, banks, used)) {
      colours[index_of.at(instance)] = colour;
    }
  } catch (const NotEnoughBanks&) {
    return false;
  }
  return true;
}

// Windows [0, width - 1], [width, 2 width - 1], ... up to the makespan, in
// turn; nothing when one of them fails. ranges is sorted by start.
std::optional<Colours> ColourAtWidth(const Ranges& ranges, int64_t width, int64_t makespan,
                                     int32_t banks) {
  RangeColours colours(ranges.size(), kNone);
  // Only moves forward, so each range enters live_by_end at most once; in an unsorted list a late
  // starter would hide earlier ones behind it.
  size_t next = 0;
  std::multimap<int64_t, size_t> live_by_end;  // the ranges begun so far, by end
  // The window that holds the makespan's last cycle (the first, when empty).
  const int64_t last = width > 0 ? (makespan - 1) / width : 0;
  // Makespan 10 and width 4 give the windows [0, 3], [4, 7] and [8, 11]; last is 9 / 4 = 2, and
  // the loop ends once a window reaches cycle 9.
  for (int64_t k = 0;;) {
    const Span window(k * width, (k + 1) * width - 1);
    for (; next < ranges.size() && ranges[next].second.start <= window.end; ++next) {
      live_by_end.emplace(ranges[next].second.end, next);
    }
    // The map is ordered by end, so the loop can stop at the first range that still reaches into
    // the window.
    while (!live_by_end.empty() && live_by_end.begin()->first < window.start) {
      live_by_end.erase(live_by_end.begin());
    }
    if (!ColourWindow(ranges, live_by_end, banks, colours)) return std::nullopt;
    if (window.end >= makespan - 1) break;
    // A window that holds the same ranges as the one before colours nothing
    // and fails nowhere: go on at the next window where a range begins or
    // has ended. Small widths over a long makespan are mostly such windows.
    int64_t following = last;
    if (next < ranges.size()) following = std::min(following, ranges[next].second.start / width);
    // With width 4, a range ending at 5 is still held by window 1, [4, 7], and gone in window 5 /
    // 4 + 1 = 2. Both candidates lie beyond k, since ranges not yet begun start after this window
    // and live ones end no earlier than its start, so the loop advances.
    if (!live_by_end.empty()) following = std::min(following, live_by_end.begin()->first / width + 1);
    k = following;
  }
  Colours coloured;
  // Ranges still at kNone met no open conflict in any window and are left out, so the caller gets
  // no bank for them.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (colours[i] != kNone) coloured.emplace(ranges[i].first, colours[i]);
  }
  return coloured;
}

}  // namespace

bool CanWriteDuplicates(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::LoadWeight>(instruction) ||
         std::holds_alternative<instructions::LoadTile>(instruction) ||
         std::holds_alternative<instructions::ActRegular>(instruction) ||
         std::holds_alternative<instructions::ActResidual>(instruction) ||
         std::holds_alternative<instructions::Upsampling>(instruction) ||
         std::holds_alternative<instructions::RunMaxPool>(instruction);
}

namespace {

// The function-local static gives the reference held in run_ an object that lasts until the
// program ends.
const InstanceChoices& NoChoices() {
  static const InstanceChoices none;
  return none;
}

}  // namespace

DuplicateHelper::DuplicateHelper(const Partition& partition)
    : DuplicateHelper(partition.code(), partition.solution(), partition.buffer_ledger(),
                      partition.arch(),
                      {partition.InstructionSpan(), partition.EstimatedTime(), NoChoices()}) {
  partition_ = &partition;
}

const InstanceChoices& DuplicateHelper::instance_of() const {
  return partition_ != nullptr ? partition_->list_scheduler().instance_of() : run_.instance_of;
}

bool DuplicateHelper::CanWriteDuplicates(InstrId id) const {
  return schedule::CanWriteDuplicates(code_(id));
}

bool DuplicateHelper::AnyDuplicateHasSameBank(const XBuf& buf, const Bank& bank) const {
  for (const auto dup : solution_.instances_of.at(buf)) {
    if (solution_.bank_of.at({buf, dup}) == bank) return true;
  }
  return false;
}

// Tests all instances of the buffers on the ledger's list; those of buf itself are not looked at
// unless the list names it.
bool DuplicateHelper::isIncompatible(const XBuf& buf, const Bank& bank) const {
  for (const XBuf& other : ledger_.incompatible.at(buf)) {
    if (AnyDuplicateHasSameBank(other, bank)) return true;
  }
  return false;
}

// Once buf has a group, only the sources of the groups' convolutions are tested, so buf itself
// counts only if one of them reads it. The set makes a buffer shared by several convolutions count
// once.
bool DuplicateHelper::AnyDuplicateOfAnyBufHasSameBank(const XBuf& buf, const Bank& bank) const {
  std::set<XBuf> buffers;
  const auto groups = solution_.interconnect_groups_of_buffer.find(buf);
  if (groups != solution_.interconnect_groups_of_buffer.end() && !groups->second.empty()) {
    for (const auto group : groups->second) {
      for (const InstrId conv : solution_.interconnect_groups.at(group).convs) {
        for (const XBuf& source : instructions::GetSources(code_(conv))) {
          if (IsDataOrWeight(source)) buffers.insert(source);
        }
      }
    }
  } else {
    buffers.insert(buf);
  }
  // Fails when buf has groups but none of their convolutions reads a data or weight buffer; any_of
  // over an empty set would quietly answer false.
  RUVO_CHECK(!buffers.empty());
  return std::any_of(buffers.begin(), buffers.end(),
                     [&](const XBuf& b) { return AnyDuplicateHasSameBank(b, bank); });
}

// Picks a width for each memory independently, so data may fit in one window while weights need
// several. The banks now in the solution are not consulted.
std::map<BufInstance, Bank> DuplicateHelper::AssignBanks() const {
  BufferLedger fresh;
  fresh.Populate(code_);

  std::map<BufInstance, Span> live;
  int64_t shortest = std::numeric_limits<int64_t>::max();
  for (auto it = code_.begin(); it != code_.end(); ++it) {
    const auto& instruction = code_(*it);
    // Skipped before the span lookup, so it neither extends a live range nor lowers shortest.
    if (std::holds_alternative<instructions::MergeSubTiles>(instruction)) continue;
    const Span& span = run_.spans.at(*it);
    shortest = std::min(shortest, span.Duration());
    // An instruction without data or weight buffers has no list.
    if (const auto bufs = fresh.buffers_of.find(*it); bufs != fresh.buffers_of.end()) {
      for (const XBuf& buf : bufs->second) {
        const InstanceChoices& choices = instance_of();
        const auto chosen = choices.find({*it, buf});
        Widen(live, chosen != choices.end() ? chosen->second : BufInstance{buf, 0}, span);
      }
    }
    if (!schedule::CanWriteDuplicates(instruction)) continue;
    for (const XBuf& dest : instructions::GetDestinations(instruction)) {
      // The loop above widens one instance per listed buffer; a writer of duplicates keeps all
      // instances of its destination live during its span. The alias lookup comes first because
      // instances_of is keyed by root buffers.
      const XBuf& root = fresh.AliasOf(dest);
      for (const auto dup : solution_.instances_of.at(root)) Widen(live, {root, dup}, span);
    }
  }

  std::map<BufInstance, Bank> result;
  for (const auto& [memory, banks] :
       {std::pair{Memory::DATA_M, arch_.data_mem_banks},
        std::pair{Memory::WEIGHT_M, arch_.weight_mem_banks}}) {
    Ranges ranges;
    for (const auto& [instance, span] : live) {
      if (buffer::BufType(instance.id) == memory) ranges.emplace_back(instance, span);
    }
    // ColourAtWidth needs this order. Stability keeps equal starts in the order of the live map,
    // so the result does not depend on how the sort treats ties.
    std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
      return a.second.start < b.second.start;
    });
    // The first width is the whole makespan, a single window. Makespan 10 with shortest 3 tries
    // 10, 5 and 3, then stops because 2 is below 3; at width 1 halving gives 1 again, which halved
    // >= width catches.
    for (int64_t width = run_.makespan;;) {
      if (const auto colours = ColourAtWidth(ranges, width, run_.makespan, banks)) {
        for (const auto& [instance, colour] : *colours) result.emplace(instance, Bank{memory, colour});
        break;
      }
      const int64_t halved = width / 2 + width % 2;
      if (halved >= width || shortest > halved) break;
      width = halved;
    }
  }
  return result;
}

}  // namespace ruvo::compile::schedule

// Making room when a buffer finds none: the choice of victims and the
// rewrites of the allocator's code that take them out of the current
// position.

#include <glog/logging.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/scheduling/checked_at.h"
#include "virtual/scheduling/consecutive_windows.h"
#include "virtual/scheduling/rewire.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::FillTile;
using instructions::InstrId;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::MergeSubTiles;
using instructions::SpillTile;
using instructions::VirtualInstruction;
using DataBuf = buffer::Buffer<buffer::DATA>;

// Streams the parts left to right into one string with a fold over <<, so each part needs a stream
// operator. It builds the exception messages below, which name buffers, instructions and
// positions.
template <class... Parts>
std::string Text(const Parts&... parts) {
  std::ostringstream os;
  (os << ... << parts);
  return os.str();
}

// A fill counts as a load because its spill slot can be read again. A buffer that came back from
// external memory is therefore cut by moving or repeating its fill, not by a second spill.
bool IsLoad(const VirtualInstruction& instruction) {
  return std::holds_alternative<LoadWeight>(instruction) ||
         std::holds_alternative<LoadTile>(instruction) ||
         std::holds_alternative<FillTile>(instruction);
}

// A fill that writes part of a larger tile, at an offset or with rows of
// another width than its own.
bool IsPartialFill(const FillTile& fill) {
  // Stride 0 means rows as wide as the fill itself. At offset 0, w = 64 with stride 64 is a whole
  // fill, while w = 16 with stride 64 is a partial one.
  return fill.offset != 0 || (fill.stride != 0 && fill.stride != fill.w);
}

// What a spill of the instruction's output stores.
struct SpillSource {
  DataBuf dest;
  // Spill copies this size into its SpilledTile, and a whole fill later reads back exactly as
  // much.
  int32_t height = 0;
  int32_t width = 0;
  debug::Location location;
  int32_t batch = 0;
};

// Visitor over the instruction variant. Overload resolution prefers the named records to the
// template, so a record type without its own overload yields nullopt and Spill throws for it.
struct SpillSourceOf {
  std::optional<SpillSource> operator()(const instructions::ActRegular& r) const {
    return SpillSource{r.dest, r.i0H, r.i0W, r.location, r.batch};
  }
  std::optional<SpillSource> operator()(const instructions::ActResidual& r) const {
    return SpillSource{r.dest, r.i0h, r.i0w, r.location, r.batch};
  }
  std::optional<SpillSource> operator()(const instructions::Upsampling& r) const {
    return SpillSource{r.dest, r.oH, r.oW, r.location, r.batch};
  }
  std::optional<SpillSource> operator()(const instructions::RunMaxPool& r) const {
    return SpillSource{r.dest, r.toh, r.tow, r.location, r.batch};
  }
  std::optional<SpillSource> operator()(const MergeSubTiles& r) const {
    // The size is that of the whole merged tile, even when only some of its sub-tiles are inputs;
    // the location stays at its default.
    return SpillSource{r.dest_buf, r.oH, r.oW, {}, r.batch};
  }
  // Loads are re-issued rather than spilled; convolutions write
  // accumulators, stores and spills nothing on chip.
  template <class Record>
  std::optional<SpillSource> operator()(const Record&) const {
    return std::nullopt;
  }
};

// Drops buf from the load's destinations; true when none is left.
template <class Load, class Kind>
bool DropDestination(Load& load, const buffer::Buffer<Kind>& buf) {
  // The main destination must stay filled as long as the load writes anything, so the last
  // duplicate takes its place: dropping A from dest A with duplicates {B, C} leaves dest C with
  // {B}. A buffer the load does not write changes nothing and gives false.
  if (buf == load.dest) {
    if (load.duplicates.empty()) return true;
    load.dest = load.duplicates.back();
    load.duplicates.pop_back();
    return false;
  }
  std::erase(load.duplicates, buf);
  return false;
}

}  // namespace

// Tries every bank strictly before trying any bank relaxed, so a tile whose merge still lies ahead
// is broken up only when nothing simpler works. The first subset that makes enough room and can be
// cut as a whole is rewritten, and the search ends there.
bool SequentialAllocator::TrySpill(Memory memory, int64_t size) {
  // No bank holds more than 2^31 - 1 units.
  if (size <= std::numeric_limits<int32_t>::max()) {
    for (const bool relaxed : {false, true}) {
      // BanksRandomly hands out a reference to shuffled_, so nothing called inside this loop may
      // shuffle again.
      for (const Bank& bank : BanksRandomly(memory)) {
        std::vector<XBuf> victims = LookForVictims(bank, relaxed);
        if (victims.empty()) continue;
        std::vector<std::vector<XBuf>> subsets;
        ConsecutiveSubsets(victims, subsets);
        for (const std::vector<XBuf>& subset : subsets) {
          // A trial copy: the victims are released and the request tested here, while the real
          // pool keeps its state for the next subset.
          MemoryPool pool = pools_.at(bank);
          for (const XBuf& victim : subset) {
            const PhysicalBuffer& pbuf = PlacementAt(victim);
            const Bank& bank_to_test = bank;
            // A victim placed elsewhere would release a range that this pool never handed out.
            RUVO_CHECK(BankOf(arch_, pbuf) == bank_to_test);
            pool.Deallocate(pbuf);
          }
          // Tests for one free range of the full size, not for enough free units in total. The
          // range check at the top keeps this cast from truncating.
          if (!pool.Allocate(static_cast<int32_t>(size))) continue;
          // Every member is checked before the first one is cut, so a subset that is refused
          // leaves the code untouched.
          if (!std::all_of(subset.begin(), subset.end(),
                           [&](const XBuf& v) { return CanCutBuffer(v, relaxed); })) {
            continue;
          }
          for (const XBuf& victim : subset) CutBuffer(victim, size);
          return true;
        }
      }
    }
  }
  LOG(ERROR) << "Can not spill any buffers at pos=" << cur_pos_;
  return false;
}

std::vector<XBuf> SequentialAllocator::LookForVictims(const Bank& bank, bool relaxed) const {
  std::vector<XBuf> victims;
  const auto contents = bank_contents_.find(bank);
  if (contents == bank_contents_.end()) return victims;
  for (const int32_t slot : contents->second) {
    const XBuf& buf = facts_[slot].buf;
    const Span& span = facts_[slot].span;
    // Both bounds are strict: a buffer first accessed or last accessed at the current position is
    // needed by the instruction there. With the position at 7, a span of 3 to 9 qualifies, but 7
    // to 9 and 3 to 7 do not.
    if (!(span.start < cur_pos_ && cur_pos_ < span.end)) continue;
    const auto& readers = ReadersAt(buf);
    // A merge still to come would have to read the spilled sub-tiles back.
    if (!relaxed && std::any_of(readers.begin(), readers.end(), [&](InstrId r) {
          return std::holds_alternative<MergeSubTiles>(code_(r)) && PositionAt(r) > cur_pos_;
        })) {
      continue;
    }
    // Cutting between a write and the read right after it gains nothing.
    const int64_t written = PositionAt(WritersAt(buf).back());
    // For a buffer written at 4 and the position at 5, a reader at 5 rules it out. With the
    // position at 7, the same reader at 5 is already passed and does not.
    if (std::any_of(readers.begin(), readers.end(), [&](InstrId r) {
          const int64_t at = PositionAt(r);
          return at >= cur_pos_ && at == written + 1;
        })) {
      continue;
    }
    victims.push_back(buf);
  }
  return victims;
}

// Sorts the caller's list in place by offset, so that buffers which could free one contiguous
// range stand side by side: two of 64 units at offsets 0 and 64 together give 128. The span
// lengths go along as part of each candidate.
void SequentialAllocator::ConsecutiveSubsets(std::vector<XBuf>& victims,
                                             std::vector<std::vector<XBuf>>& subsets) const {
  std::sort(victims.begin(), victims.end(), [this](const XBuf& a, const XBuf& b) {
    return PlacementAt(a).offset < PlacementAt(b).offset;
  });
  std::vector<WindowCandidate> candidates;
  for (const XBuf& v : victims) {
    const BufFacts& facts = facts_[SlotOf(v)];
    candidates.push_back({v, PlacementAt(v).offset, facts.size, facts.span.Duration()});
  }
  for (auto& window : ConsecutiveWindows(std::move(candidates))) subsets.push_back(std::move(window));
}

// Says whether CutBuffer can take this buffer out of the current position; its branches mirror the
// ones there, and a change to one needs the same change in the other.
bool SequentialAllocator::CanCutBuffer(const XBuf& buf, bool relaxed) const {
  const auto& writers = WritersAt(buf);
  const InstrId last = writers.back();
  const bool merged_later = relaxed && std::holds_alternative<MergeSubTiles>(code_(last));
  // A last writer still ahead means the buffer is only partly written. That is acceptable only in
  // the relaxed pass and when this writer is a merge, whose finished sub-tiles SpillFill can save
  // separately.
  if (!merged_later && PositionAt(last) > cur_pos_) return false;
  // Several writers, or a single one that is not a load, lead to a spill, so the rules for moving
  // and repeating loads below do not apply.
  if (writers.size() > 1) return true;
  const InstrId load = writers.front();
  if (!IsLoad(code_(load))) return true;

  const auto& readers = ReadersAt(buf);
  for (const InstrId r : readers) {
    const auto group = solution_.interconnect_group_of.find(r);
    if (group == solution_.interconnect_group_of.end()) continue;
    bool before = false;
    bool after = false;
    // With the position at 8, convolutions at 6 and 9 refuse the cut, while 8 and 9 allow it,
    // since one at the position itself counts as neither before nor after.
    for (const InstrId conv : solution_.interconnect_groups.at(group->second).convs) {
      const int64_t at = PositionAt(conv);
      before = before || at < cur_pos_;
      after = after || at > cur_pos_;
    }
    if (before && after) return false;  // a group partly done
  }
  // This is the case where CutBuffer moves the load. If it already stands right before the group's
  // first convolution, the move would change nothing. For example, with the load at 3, the first
  // convolution and the position at 4 and the buffer's reader at 7, the checks above let it
  // through and this one stops it.
  if (readers.size() == 1 && instructions::GetDestinations(code_(load)).size() == 1) {
    const auto group = solution_.interconnect_group_of.find(readers.front());
    if (group != solution_.interconnect_group_of.end()) {
      const auto first = code_.getIt(FirstOfGroup(group->second, buf));
      if (first != code_.begin() && *std::prev(first) == load) return false;  // feeds it directly
    }
  }
  return true;
}

// Walks the code itself because the group's list need not be in program order. Membership is
// checked first, so the throw at the end is reached only for an empty group.
InstrId SequentialAllocator::FirstOfGroup(InterconnectGroupId group, const XBuf& buf) const {
  const auto& convs = solution_.interconnect_groups.at(group).convs;
  for (const InstrId conv : convs) {
    if (!code_.contains(conv)) {
      throw std::logic_error(Text("Interconnect group ", group, " reading ", buf,
                                  " lists convolution ", conv, ", which is not in the code"));
    }
  }
  for (const InstrId id : code_) {
    if (std::find(convs.begin(), convs.end(), id) != convs.end()) return id;
  }
  throw std::logic_error(Text("Interconnect group ", group, " reading ", buf, " is empty"));
}

// Picks the rewrite by how the buffer came to be: merged and computed tiles go to SpillFill, a
// load with one destination and one reader is moved, and other loads are repeated for the readers
// ahead.
void SequentialAllocator::CutBuffer(const XBuf& buf, int64_t /*size*/) {
  const int32_t slot = FindSlot(buf);
  if (slot < 0 || writers_.Of(slot).empty()) {
    throw std::logic_error(Text("Buffer ", buf, " to cut has no writer"));
  }
  const auto written = writers_.Of(slot);
  const std::vector<InstrId> producers(written.begin(), written.end());
  if (producers.size() != 1) {
    // A merged tile: the acts that write its sub-tiles, then the merge.
    RUVO_CHECK(producers.size() == 1 ||
               std::holds_alternative<MergeSubTiles>(code_(*producers.rbegin())));
    SpillFill(producers, buf, ReadersOf(buf));
    return;
  }
  const InstrId load = producers.front();
  if (!IsLoad(code_(load))) {
    SpillFill(producers, buf, ReadersOf(buf));
    return;
  }

  const std::vector<InstrId> readers = ReadersOf(buf);
  // A load that also writes other buffers is not moved, since that would delay those buffers for
  // their own readers too.
  if (readers.size() == 1 && instructions::GetDestinations(code_(load)).size() == 1) {
    InstrId target = readers.front();
    const auto group = solution_.interconnect_group_of.find(target);
    if (group != solution_.interconnect_group_of.end()) {
      // The load must come before the whole group, not just before the convolution that reads it.
      target = FirstOfGroup(group->second, buf);
      const auto first = code_.getIt(target);
      if (first != code_.begin() && *std::prev(first) == load) {
        RUVO_CHECK(false) << "should have been prevented by CanCutBuffer";
      }
    }
    Move(load, target);
    return;
  }

  std::vector<InstrId> passed;
  std::vector<InstrId> ahead;
  // A reader at the current position counts as ahead. With the load at 2, the position at 6 and
  // readers at 4 and 9, the copy goes before 9 and the original then serves only 4. With readers
  // at 8 and 9, one copy before 8 serves both and the original drops this buffer.
  for (const InstrId r : readers) (PositionAt(r) < cur_pos_ ? passed : ahead).push_back(r);
  Duplicate(load, buf, ahead);
  // The load keeps writing buf for the readers already passed.
  for (const InstrId r : passed) {
    if (Reads(code_(r), buf)) return;
  }
  // The load survives if it still has another destination; only one left without any is erased.
  if (DeleteDuplicate(buf, code_(load))) Erase(load);
}

// Handles two cases. A finished buffer is spilled after its last writer and filled once before its
// earliest reader. A merged tile whose merge is still ahead has its finished sub-tiles saved
// through an extra merge and brought back one by one.
void SequentialAllocator::SpillFill(const std::vector<InstrId>& writers, const XBuf& buf,
                                    std::vector<InstrId> readers) {
  const InstrId last = writers.back();
  const VirtualInstruction& producer = code_(last);
  const auto* pending = std::get_if<MergeSubTiles>(&producer);

  if (pending == nullptr || PositionAt(last) <= cur_pos_) {
    // A merge reads sub-tiles that share the storage of its result, so it can be listed among the
    // readers of its own output; a fill must not be put in front of it.
    std::erase(readers, last);
    if (readers.empty()) {
      throw std::logic_error(Text("Spilled buffer ", buf, " has no reader but its producer ", last));
    }
    std::sort(readers.begin(), readers.end(),
              [this](InstrId a, InstrId b) { return PositionAt(a) < PositionAt(b); });
    const std::vector<XBuf> destinations = instructions::GetDestinations(producer);
    const SpilledTile spilled = Spill(producer);
    // One fill serves all readers, including any already passed. If the earliest lies before the
    // current position, the filled buffer may still span it, but its writer is now a fill, which a
    // later attempt can move or repeat.
    const DataBuf filled = Fill(readers.front(), spilled);
    for (const InstrId r : readers) {
      for (const XBuf& d : destinations) Rewire(&code_(r), d, filled);
    }
    return;
  }

  // The merge lies ahead: spill the sub-tiles written so far, merged into a
  // tile of their own, and fill each back right before the merge.
  const MergeSubTiles merge = *pending;
  auto done = writers.rend();
  for (auto it = writers.rbegin(); it != writers.rend(); ++it) {
    if (PositionAt(*it) < cur_pos_) {
      done = it;
      break;
    }
  }
  if (done == writers.rend()) {
    throw std::logic_error(Text("Merged tile ", buf, " has no sub-tile written before position ",
                                cur_pos_));
  }
  // With sub-tiles written at 3, 5 and 9, the merge at 10 and the position at 7, done stands on
  // the writer at 5 and its base on the one at 9. The loop below thus takes the writers at 3 and
  // 5.
  const auto end_of_done = done.base();  // one past the last writer passed
  std::vector<DataBuf> inputs;
  std::map<DataBuf, InstrId> writer_of;
  for (auto it = writers.begin(); it != end_of_done; ++it) {
    // The zero buffer marks "not found": a writer that produces none of the merge's inputs fails
    // the check below.
    DataBuf dest = buffer::D_ZERO_BUFFER;
    for (const XBuf& d : instructions::GetDestinations(code_(*it))) {
      const DataBuf data = std::get<DataBuf>(d);
      if (std::find(merge.inputs.begin(), merge.inputs.end(), data) != merge.inputs.end()) {
        dest = data;
        break;
      }
    }
    RUVO_CHECK(dest != buffer::D_ZERO_BUFFER && AliasOf(dest) == buffer::XBuf{merge.dest_buf});
    inputs.push_back(dest);
    writer_of[dest] = *it;
  }
  // Every written sub-tile must be fillable before anything changes.
  for (const auto& [sub_tile, writer] : writer_of) GetSubTileInfo(code_(writer));

  const InstrId last_done = *std::prev(end_of_done);
  // The early merge keeps the full height and width although only some sub-tiles are present, so
  // each sub-tile's offset and stride stay valid inside the spilled tile.
  MergeSubTiles early{.dest_buf = code_.id_gen()->NewBuffer<buffer::DATA>(),
                      .inputs = inputs,
                      .oH = merge.oH,
                      .oW = merge.oW};
  early.id = code_.id_gen()->NewInstrId();
  early.batch = merge.batch;
  InsertAfter(early, last_done);
  const SpilledTile spilled = Spill(code_(early.id));
  // Inputs not yet written keep their buffers. If a and b of a, b, c, d are done, the merge ends
  // up reading two fresh fills, c and d.
  for (size_t i = 0; i < merge.inputs.size(); ++i) {
    const DataBuf input = merge.inputs[i];
    if (std::find(inputs.begin(), inputs.end(), input) == inputs.end()) continue;
    const DataBuf filled = PartialFill(last, spilled, writer_of.at(input));
    std::get<MergeSubTiles>(code_(last)).inputs[i] = filled;
    Touch(last);
  }
}

// Stores the instruction's output right after it and returns the slot with the tile's size,
// location and batch, which is all the fills need.
SequentialAllocator::SpilledTile SequentialAllocator::Spill(const VirtualInstruction& instruction) {
  const std::optional<SpillSource> source = std::visit(SpillSourceOf{}, instruction);
  if (!source) {
    LOG(ERROR) << "Unsupported for spilling" << instruction;
    throw std::logic_error("Unsupported for spilling");
  }
  const InstrId after = instructions::GetId(instruction);
  const auto slot = code_.id_gen()->NewBuffer<buffer::SPILL>();
  SpillTile spill{.dest_buf = slot,
                  .databuf = source->dest,
                  .h = source->height,
                  .w = source->width,
                  .location = source->location};
  spill.id = code_.id_gen()->NewInstrId();
  spill.batch = source->batch;
  InsertAfter(spill, after);
  return {slot, source->height, source->width, source->location, source->batch};
}

DataBuf SequentialAllocator::Fill(InstrId at, const SpilledTile& spilled) {
  // Offset 0 and a stride equal to the tile's width make this a whole fill by IsPartialFill, so it
  // can be duplicated later.
  return InsertFill(at, spilled, {spilled.tile_height, spilled.tile_width, 0, spilled.tile_width});
}

DataBuf SequentialAllocator::PartialFill(InstrId at, const SpilledTile& spilled, InstrId writer) {
  const SubTileInfo subtile_info = GetSubTileInfo(code_(writer));
  // The offset counts pixels in rows of the larger tile: with stride 32, offset 272 is row 8,
  // column 16. In a spilled tile of another width it would point to a different pixel.
  RUVO_CHECK(subtile_info.tile_stride == spilled.tile_width);
  return InsertFill(at, spilled, subtile_info);
}

DataBuf SequentialAllocator::InsertFill(InstrId at, const SpilledTile& spilled,
                                        const SubTileInfo& part) {
  const DataBuf dest = code_.id_gen()->NewBuffer<buffer::DATA>();
  InsertBefore(FillTile{.dest = dest,
                          .spill = spilled.spill,
                          .h = part.tile_height,
                          .w = part.tile_width,
                          .location = spilled.location,
                          .id = code_.id_gen()->NewInstrId(),
                          .batch = spilled.batch,
                          .stride = part.tile_stride,
                          .offset = part.offset},
               at);
  return dest;
}

// Only the two act records are read for a place inside a larger tile. SpillFill relies on the
// throw for other records to test its writers before it edits the code.
SequentialAllocator::SubTileInfo SequentialAllocator::GetSubTileInfo(
    const VirtualInstruction& instruction) const {
  if (const auto* act = std::get_if<instructions::ActRegular>(&instruction)) {
    return {act->i0H, act->i0W, act->osub_off, act->out_stride};
  }
  if (const auto* act = std::get_if<instructions::ActResidual>(&instruction)) {
    return {act->i0h, act->i0w, act->osub_off, act->out_stride};
  }
  LOG(ERROR) << "Unsupported for partial spilling" << instruction;
  throw std::logic_error("Unsupported for partial spilling");
}

// Places one copy of the load before the first listed reader that still reads buf and points the
// later ones to it as well. The readers must come in code order, or the copy could land behind one
// of them.
void SequentialAllocator::Duplicate(InstrId load, const XBuf& buf, std::vector<InstrId> readers) {
  const auto first = std::find_if(readers.begin(), readers.end(),
                                  [&](InstrId r) { return Reads(code_(r), buf); });
  if (first == readers.end()) throw std::logic_error(Text("Duplicate load for unused buf ", buf));
  const VirtualInstruction copied = code_(load);
  const XBuf copy = Duplicate(*first, copied);
  for (const InstrId r : readers) {
    if (Reads(code_(r), buf)) Rewire(&code_(r), buf, copy);
  }
}

// The copy gets a new id and a single new destination; further destinations of the original are
// not taken over, since the copy serves only the buffer being cut.
XBuf SequentialAllocator::Duplicate(InstrId at, const VirtualInstruction& load) {
  instructions::IdGen& ids = *code_.id_gen();
  VirtualInstruction copy;
  XBuf dest;
  if (const auto* weights = std::get_if<LoadWeight>(&load)) {
    // The column marks stay: the weight re-layout finds the copy by them.
    LoadWeight again{.dest = ids.NewBuffer<buffer::WEIGHT>(),
                     .buff_addr = weights->buff_addr,
                     .count = weights->count,
                     .wkm_idx = weights->wkm_idx,
                     .wkm_height = weights->wkm_height,
                     .wkm_width = weights->wkm_width};
    again.id = ids.NewInstrId();
    again.batch = weights->batch;
    dest = again.dest;
    copy = again;
  } else if (const auto* tile = std::get_if<LoadTile>(&load)) {
    LoadTile again{.dest = ids.NewBuffer<buffer::DATA>(),
                   .addr = tile->addr,
                   .h = tile->h,
                   .w = tile->w,
                   .d = tile->d,
                   .stride = tile->stride,
                   .location = tile->location,
                   .is_fill = false,
                   .duplicate = tile->duplicate};
    again.id = ids.NewInstrId();
    again.batch = tile->batch;
    dest = again.dest;
    copy = again;
  } else if (const auto* fill = std::get_if<FillTile>(&load)) {
    // A sub-tile's fill lands inside a merged tile: a copy of it at offset 0
    // would read and write the wrong pixels.
    if (IsPartialFill(*fill)) {
      throw std::logic_error(Text("Duplication of the partial fill ", fill->id, " of ", fill->dest,
                                  " not supported."));
    }
    FillTile again{.dest = ids.NewBuffer<buffer::DATA>(),
                   .spill = fill->spill,
                   .h = fill->h,
                   .w = fill->w,
                   .location = fill->location,
                   .stride = fill->stride,
                   .offset = 0};
    again.id = ids.NewInstrId();
    again.batch = fill->batch;
    dest = again.dest;
    copy = again;
  } else {
    throw std::runtime_error("Duplication for instruction not supported.");
  }
  InsertBefore(copy, at);
  return dest;
}

// True tells the caller that the load has no destination left and must be erased. The buffer's
// kind must match the load, as std::get throws on a mismatch.
bool SequentialAllocator::DeleteDuplicate(const XBuf& buf, VirtualInstruction& load) {
  Touch(instructions::GetId(load));
  if (auto* weights = std::get_if<LoadWeight>(&load)) {
    return DropDestination(*weights, std::get<buffer::Buffer<buffer::WEIGHT>>(buf));
  }
  if (auto* tile = std::get_if<LoadTile>(&load)) return DropDestination(*tile, std::get<DataBuf>(buf));
  if (std::holds_alternative<FillTile>(load)) return true;  // a fill writes one buffer
  LOG(ERROR) << "Expected a load instruction";
  return false;
}

// The instruction is copied before it is erased. The target must be a different instruction,
// because its iterator is used after the erase.
void SequentialAllocator::Move(InstrId load, InstrId before) {
  const VirtualInstruction moved = code_(load);
  const auto position = code_.getIt(before);
  code_.erase(load);
  code_.insertAt(moved, position);
  if (!steps_valid_) return;
  // Unchanged, it keeps what it accesses.
  const size_t from = StepOf(load);
  const Step step = steps_[from];
  steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(from));
  // The target's index is looked up after the erase, which may have shifted it: moving L before C
  // in L, A, B, C first gives A, B, C and then inserts at 2 for A, B, L, C.
  steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(StepOf(before)), step);
}

// Each source field is resolved to the root whose storage it shares, so a reader that names an
// alias of the buffer can be matched too. The instruction is marked first, as its recorded
// accesses no longer hold.
void SequentialAllocator::Rewire(VirtualInstruction* instruction, const XBuf& from, const XBuf& to) {
  Touch(instructions::GetId(*instruction));
  // Buffers made by this attempt's rewrites are not in the ledger yet: they
  // are stored in nothing it knows and stay.
  RewireSources(*instruction, from, to, [this](const XBuf& field) -> const XBuf* {
    const int32_t slot = FindSlot(field);
    return slot < 0 ? nullptr : &facts_[facts_[slot].root].buf;
  });
}

// Returns a copy that callers may filter and sort. An unknown buffer gives an empty list rather
// than a throw, which SpillFill and Duplicate then report with the buffer's name.
std::vector<InstrId> SequentialAllocator::ReadersOf(const XBuf& buf) const {
  const int32_t slot = FindSlot(buf);
  if (slot < 0) return {};
  const auto readers = readers_.Of(slot);
  return {readers.begin(), readers.end()};
}

// Compares storage, not names: buf must itself be a root, and a source that aliases it counts. A
// source made by this attempt's rewrites has no slot, so a reader already redirected to a copy no
// longer counts.
bool SequentialAllocator::Reads(const VirtualInstruction& instruction, const XBuf& buf) const {
  for (const XBuf& source : instructions::GetSources(instruction)) {
    if (source.index() != buf.index()) continue;
    const int32_t slot = FindSlot(source);
    if (slot >= 0 && facts_[facts_[slot].root].buf == buf) return true;
  }
  return false;
}

}  // namespace ruvo::compile::schedule

/*
 * Walks a subgraph's instructions once in program order and finds, from the address ranges each
 * one reads and writes, which instructions of other units it must wait for. Per memory, one ledger
 * holds the last writer of each address and one ledger per unit holds its last reads; each
 * instruction queries them before adding its own ranges. A dependency found this way turns on a
 * matching signal and wait in flag sets copied from the per-unit templates. The flags are
 * collected in a second walk, because a later instruction can still add a signal to an earlier
 * one.
 */
#include "backend/pass_sync.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/unit_memories.h"

namespace ruvo::compile::sync {
namespace {

using instructions::InstrId;
using instructions::LoweredInstruction;
using Access = AccessLedger::Access;
using vyn::MemType;

// One key for all external data, so transfers are compared by address whichever buffer they belong
// to.
const vyn::Mem kExternalData{MemType::ExternalDataBuf, 0};

// The IP unit of a compiler unit, whose memories the synchronisation tracks.
vyn::Unit IpUnitOf(Unit unit) {
  // Indexed by the numeric value of the compiler's unit type, so the entries must stay in that
  // enumeration's order.
  static const vyn::Mod kMods[] = {vyn::Mod::LoadWeight, vyn::Mod::LoadTile,
                                   vyn::Mod::StoreTile,  vyn::Mod::Convolution,
                                   vyn::Mod::DepthwiseConv, vyn::Mod::Act};
  const auto type = static_cast<int32_t>(unit.type);
  if (type < 0 || type > 5) throw std::runtime_error("Unknown Module value provided.");
  return {kMods[type], static_cast<uint32_t>(unit.id)};
}

// Rows r < h of a tile transfer of depth d per pixel: [a + d r stride,
// a + d (r stride + w) - 1], as the external memory is addressed.
std::vector<Access> ExternalRows(int seq, InstrId id, int64_t base, int64_t h, int64_t w,
                                 int64_t depth, int64_t stride) {
  // With base 1000, two rows, width 3, depth 8 and stride 10 the ranges are 1000 to 1023 and 1080
  // to 1103. Bytes 1024 to 1079 stay out, so a neighbouring tile in the same image causes no
  // dependency.
  std::vector<Access> rows;
  if (w <= 0 || depth <= 0) return rows;
  for (int64_t r = 0; r < h; ++r) {
    // Computed in 64 bits so that the range check sees the true value before it is narrowed to
    // int.
    const int64_t start = base + depth * r * stride;
    const int64_t end = base + depth * (r * stride + w) - 1;
    if (start < INT32_MIN || end > INT32_MAX) {
      throw std::logic_error("Tile transfer " + instructions::to_string(id) +
                             " reaches beyond the external address range");
    }
    rows.push_back({seq, id, static_cast<int>(start), static_cast<int>(end)});
  }
  return rows;
}

class Synchronizer {
 public:
  // All arguments but the flag templates are kept by reference and must outlive this object.
  Synchronizer(const vyn::Arch& arch,
               const instructions::CodeEmitter<LoweredInstruction>& code,
               const std::map<buffer::XBuf, PhysicalBuffer>& buffers,
               const std::map<InstrId, Unit>& units, std::map<Unit, SyncFlags> unit_flags)
      : arch_(arch), code_(code), buffers_(buffers), units_(units),
        unit_flags_(std::move(unit_flags)) {}

  std::vector<SyncInstruction> DoIt() {
    for (auto it = code_.begin(); it != code_.end(); ++it) {
      // MergeSubTiles gets neither a sequence number nor flags, so both loops must skip it: the
      // at() in the second would throw for it.
      const auto& instruction = code_(*it);
      if (std::holds_alternative<instructions::MergeSubTiles>(instruction)) continue;
      Step(*it, instruction);
      ++seq_;
    }
    std::vector<SyncInstruction> result;
    for (auto it = code_.begin(); it != code_.end(); ++it) {
      const auto& instruction = code_(*it);
      if (std::holds_alternative<instructions::MergeSubTiles>(instruction)) continue;
      result.push_back({instruction, instr_flags_.at(*it)});
    }
    return result;
  }

 private:
  using Accesses = std::map<vyn::Mem, std::vector<Access>>;

  void Step(InstrId id, const LoweredInstruction& instruction) {
    const Unit unit = units_.at(id);
    // Starts from a copy of the unit's template, with every key present and false; later steps
    // only switch keys on.
    instr_flags_[id] = unit_flags_.at(unit);
    // Reads go first. An instruction that reads and overwrites the same bytes would otherwise find
    // itself as their last writer, and the wait on the real producer would be lost.
    for (const auto& [mem, accesses] : Reads(id, instruction)) ReadStep(mem, accesses, unit, id);
    for (const auto& [mem, accesses] : Writes(id, instruction)) WriteStep(mem, accesses, unit, id);
  }

  // An empty placement touches nothing.
  void AddWhole(Accesses& result, InstrId id, const buffer::XBuf& buf) const {
    const auto& pb = buffers_.at(buf);
    const vyn::Mem mem = SemaphoreMemory(arch_, pb);
    // Ledger ranges have inclusive ends and cannot express an empty one. Offset 10 and size 4 give
    // 10 to 13.
    if (pb.size <= 0) return;
    result[mem].push_back({seq_, id, pb.offset, static_cast<int>(int64_t{pb.offset} + pb.size - 1)});
  }

  Accesses Reads(InstrId id, const LoweredInstruction& instruction) const {
    Accesses result;
    for (const auto& buf : instructions::GetSources(instruction)) AddWhole(result, id, buf);
    if (const auto* load = std::get_if<instructions::LoadTile>(&instruction)) {
      const int64_t depth = load->d == 0 ? arch_.channels : load->d;
      auto rows = ExternalRows(seq_, id, int64_t{load->addr} + load->addr_offset, load->h,
                               load->w, depth, load->stride);
      // Assigned, not appended: the exact rows replace any whole-buffer range that AddWhole
      // entered for a source placed in external memory.
      if (!rows.empty()) result[kExternalData] = std::move(rows);
    }
    return result;
  }

  Accesses Writes(InstrId id, const LoweredInstruction& instruction) const {
    Accesses result;
    if (const auto* run = std::get_if<instructions::RunPipeline>(&instruction)) {
      // The act unit writes rows of its output, not the whole buffer.
      for (const auto& buf : instructions::GetDestinations(instruction)) {
        // With buffer offset 100, osub_off 4, two rows of width 3 and out_stride 8, the writes are
        // 104 to 106 and 112 to 114. Addresses between the rows keep their earlier writer.
        const int64_t base = buffers_.at(buf).offset + int64_t{run->osub_off};
        for (int64_t i = 0; i < run->i0H && run->i0W > 0; ++i) {
          const int64_t start = base + i * run->out_stride;
          result[vyn::Mem::DataMem].push_back(
              {seq_, id, static_cast<int>(start), static_cast<int>(start + run->i0W - 1)});
        }
      }
      return result;
    }
    for (const auto& buf : instructions::GetDestinations(instruction)) AddWhole(result, id, buf);
    if (const auto* store = std::get_if<instructions::StoreTile>(&instruction)) {
      auto rows = ExternalRows(seq_, id, store->bufferAddr, store->h, store->w, arch_.channels,
                               store->stride);
      if (!rows.empty()) result[kExternalData] = std::move(rows);
    }
    return result;
  }

  void ReadStep(const vyn::Mem& mem, const std::vector<Access>& accesses, Unit unit, InstrId id) {
    bool hit = false;
    write_ledgers_[mem].ForEachOverlapping(accesses, [&](const Access& e) {
      hit = true;
      Depend(mem, DepType::RAW, units_.at(e.id), e.seq, e.id, unit, seq_, id);
    });
    // External data may be read without an earlier write in this subgraph; on-chip memory may not.
    RUVO_CHECK(hit || mem == kExternalData) << "Read without write";
    // Kept per unit because a later write must wait for each reading unit. In a shared ledger the
    // second reader would replace the first.
    auto& ledger = read_ledgers_[mem][unit];
    for (const auto& a : accesses) ledger.Record(a);
  }

  void WriteStep(const vyn::Mem& mem, const std::vector<Access>& accesses, Unit unit,
                 InstrId id) {
    // Must run before the new ranges are recorded, since Record removes the older writes this
    // check looks for.
    RefuseUnorderedOverwrite(mem, accesses, unit, id);
    for (const auto& [reader, ledger] : read_ledgers_[mem]) {
      // A unit's own earlier reads need no semaphore, as it runs its instructions in order.
      if (reader == unit) continue;
      ledger.ForEachOverlapping(accesses, [&, reader = reader](const Access& e) {
        Depend(mem, DepType::WAR, reader, e.seq, e.id, unit, seq_, id);
      });
    }
    auto& ledger = write_ledgers_[mem];
    for (const auto& a : accesses) ledger.Record(a);
  }

  // Two writes by different units are ordered only through a read between
  // them; without one, a later reader could see either unit's bytes.
  void RefuseUnorderedOverwrite(const vyn::Mem& mem, const std::vector<Access>& accesses,
                                Unit unit, InstrId id) {
    const auto& readers = read_ledgers_[mem];
    for (const auto& a : accesses) {
      for (const auto& e : write_ledgers_[mem].QueryOverlapping(a)) {
        if (units_.at(e.id) == unit) continue;
        // The first byte of the overlap not yet shown to have been read. Queries return whole
        // entries, so the overlap is cut out here.
        int next = std::max(a.start, e.start);
        const int last = std::min(a.end, e.end);
        std::vector<Access> reads_since;
        for (const auto& [reader, ledger] : readers) {
          for (const auto& r : ledger.QueryOverlapping({0, {}, next, last})) {
            // Reads by this very instruction count too, since they are already recorded: they make
            // it wait for the older write.
            if (r.seq > e.seq) reads_since.push_back(r);
          }
        }
        std::sort(reads_since.begin(), reads_since.end(),
                  [](const Access& l, const Access& r) { return l.start < r.start; });
        // Sweeps the reads by start address. For an overlap of 50 to 99, reads of 40 to 69 and 70
        // to 99 move next from 50 to 70 to 100, and the write passes; with the first read alone
        // next stops at 70 and it is refused.
        for (const auto& r : reads_since) {
          if (r.start > next) break;
          next = std::max(next, r.end == INT32_MAX ? r.end : r.end + 1);
        }
        if (next <= last) {
          throw std::logic_error("Instruction " + instructions::to_string(id) +
                                 " overwrites bytes that instruction " +
                                 instructions::to_string(e.id) +
                                 " of another unit wrote and nothing read since");
        }
      }
    }
  }

  void Depend(const vyn::Mem& mem, DepType direction, Unit signaller, int a, InstrId a_id,
              Unit waiter, int b, InstrId b_id) {
    if (signaller == waiter) return;
    RUVO_CHECK(direction == DepType::RAW || direction == DepType::WAR);
    // For both directions this key names the writing unit first and the reading unit second.
    const SemaKey key = direction == DepType::RAW ? SemaKey{mem, signaller, waiter, direction}
                                                  : SemaKey{mem, waiter, signaller, direction};
    const auto last = last_sync_.find(key);
    // If the last semaphore ran from 5 to 7, a dependency from 3 to 9 is implied, since 3 ends
    // before 5 and 9 starts after 7; one from 6 to 9 is not. Hits arrive latest first, so a wait
    // that overlaps writes 6 and 3 of one unit sets just the signal at 6. This keeps one signal
    // for each wait flag.
    if (last != last_sync_.end() && last->second.first >= a && last->second.second <= b) return;
    last_sync_[key] = {a, b};
    // Each side's key names its own unit first. at() throws if the templates hold no such pair,
    // instead of inventing a semaphore.
    instr_flags_.at(a_id).incs.at(SemaKey{mem, signaller, waiter, direction}) = true;
    instr_flags_.at(b_id).decs.at(SemaKey{mem, waiter, signaller, direction}) = true;
  }

  const vyn::Arch& arch_;
  const instructions::CodeEmitter<LoweredInstruction>& code_;
  const std::map<buffer::XBuf, PhysicalBuffer>& buffers_;
  const std::map<InstrId, Unit>& units_;
  const std::map<Unit, SyncFlags> unit_flags_;

  int seq_ = 0;
  std::map<vyn::Mem, AccessLedger> write_ledgers_;
  std::map<vyn::Mem, std::map<Unit, AccessLedger>> read_ledgers_;
  std::map<SemaKey, std::pair<int, int>> last_sync_;
  std::unordered_map<InstrId, SyncFlags> instr_flags_;
};

}  // namespace

void AccessLedger::Record(const Access& access) {
  std::vector<Access> remainders;
  auto first = entries_.lower_bound(access);
  // Entries do not overlap, so at most one that starts earlier can reach into the new range.
  if (first != entries_.begin() && std::prev(first)->end >= access.start) --first;
  auto last = entries_.upper_bound(Access{0, {}, access.end, access.end});
  if (first != last) {
    // Recording 20 to 29 over an entry 0 to 99 leaves 0 to 19 and 30 to 99 with the old
    // instruction. Both remainders are copied out before the erase destroys their source.
    if (first->start < access.start) {
      remainders.push_back({first->seq, first->id, first->start, access.start - 1});
    }
    const Access& right = *std::prev(last);
    if (right.end > access.end) {
      remainders.push_back({right.seq, right.id, access.end + 1, right.end});
    }
    entries_.erase(first, last);
  }
  for (const auto& r : remainders) entries_.insert(r);
  entries_.insert(access);
}

std::vector<AccessLedger::Access> AccessLedger::QueryOverlapping(const Access& access) const {
  auto first = entries_.lower_bound(access);
  if (first != entries_.begin() && std::prev(first)->end >= access.start) --first;
  const auto last = entries_.upper_bound(Access{0, {}, access.end, access.end});
  return {first, last};
}

vyn::Mem SemaphoreMemory(const vyn::Arch& arch, const PhysicalBuffer& placement) {
  switch (placement.memory) {
    case Memory::DATA_M:
      return vyn::Mem::DataMem;
    case Memory::WEIGHT_M:
      return vyn::Mem::WeightMem;
    case Memory::ACC_M:
      // The start offset alone selects the region, so a placement is taken to lie within one.
      return {MemType::AccMem, vyn::AccRegionOf(arch, placement.offset)};
    case Memory::DDR_DATA_M:
      return kExternalData;
  }
  throw std::runtime_error("Unknown Memory type provided.");
}

std::map<Unit, SyncFlags> UnitTemplates(const vyn::Arch& arch) {
  std::multimap<vyn::Mem, Unit> readers;
  std::multimap<vyn::Mem, Unit> writers;
  // Groups the units by the memories they read and write, then pairs each writer with each other
  // reader of the same memory. A unit that shares no memory with another gets no entry, and an
  // instruction on it makes Step throw.
  for (const Unit& unit : GetUnits(arch)) {
    const auto traits = vyn::TraitsOf(arch, IpUnitOf(unit));
    for (const auto& m : traits.reads) readers.emplace(m, unit);
    for (const auto& m : traits.writes) writers.emplace(m, unit);
  }
  std::map<Unit, SyncFlags> templates;
  for (const auto& [mem, writer] : writers) {
    const auto [first, last] = readers.equal_range(mem);
    for (auto r = first; r != last; ++r) {
      const Unit reader = r->second;
      if (reader == writer) continue;
      // The four keys of one pair: the writer signals RAW and waits on WAR, the reader does the
      // reverse. Depend looks up exactly these.
      templates[writer].incs.emplace(SemaKey{mem, writer, reader, DepType::RAW}, false);
      templates[writer].decs.emplace(SemaKey{mem, writer, reader, DepType::WAR}, false);
      templates[reader].decs.emplace(SemaKey{mem, reader, writer, DepType::RAW}, false);
      templates[reader].incs.emplace(SemaKey{mem, reader, writer, DepType::WAR}, false);
    }
  }
  return templates;
}

std::vector<SyncInstruction> PassSyncCode(
    const vyn::Arch& arch, instructions::CodeEmitter<LoweredInstruction>& code,
    const std::map<buffer::XBuf, PhysicalBuffer>& buffers, const std::map<InstrId, Unit>& units) {
  return Synchronizer(arch, code, buffers, units, UnitTemplates(arch)).DoIt();
}

std::ostream& operator<<(std::ostream& os, Module module) { return os << ModuleName(module); }

// The kind's first word: "DATA", "WEIGHT", "ACC", "DDR"; nothing for any
// other value.
std::ostream& operator<<(std::ostream& os, Memory memory) {
  const auto i = static_cast<int32_t>(memory);
  if (i < 0 || i > 3) return os;
  const std::string_view name = MemoryName(memory);
  return os << name.substr(0, name.find('_'));
}

std::ostream& operator<<(std::ostream& os, DepType type) {
  if (type == DepType::RAW) os << "RAW";
  if (type == DepType::WAR) os << "WAR";
  return os;
}

std::ostream& operator<<(std::ostream& os, const Unit& unit) {
  return os << unit.type << '(' << unit.id << ')';
}

std::ostream& operator<<(std::ostream& os, const SemaKey& key) {
  // Indexed by the memory type's numeric value. The key prints as the memory with its index, own
  // unit, peer unit and kind; an unknown type is printed as such instead of throwing.
  static const char* const kMems[] = {"Mem::DataMem<", "Mem::AccMem<", "Mem::WeightMem<",
                                      "Mem::ExternalDataBuf<", "Mem::ExternalWeightBuf<"};
  const auto& [mem, first, second, kind] = key;
  const auto type = static_cast<int32_t>(mem.type);
  os << '<' << (type >= 0 && type <= 4 ? kMems[type] : "Mem::Unknown<") << mem.index << '>';
  return os << ',' << first << ',' << second << ',' << kind << '>';
}

}  // namespace ruvo::compile::sync

#pragma once
// Derives the semaphores of one scheduled, lowered subgraph. Each unit runs
// its own instructions in program order; where an instruction reads bytes
// that another unit wrote last it waits on a read-after-write semaphore, and
// where it overwrites bytes another unit read it waits on a write-after-read
// one. A dependency already implied by an earlier semaphore between the same
// two units over the same memory is not added again.

#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "artefact/sync_instruction.h"
#include "virtual/code/buffer.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/code/lowered_instructions.h"
#include "virtual/code/memory.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/physical_buffer.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::sync {

// The latest access of every address of one memory, as non-overlapping
// inclusive ranges.
class AccessLedger {
 public:
  struct Access {
    int seq = 0;
    instructions::InstrId id{};
    int start = 0;
    int end = 0;  // inclusive
  };

  // Every address of the access then belongs to it; the parts of older
  // entries it does not cover keep their instruction.
  void Record(const Access& access);

  // The entries that overlap the access, by start.
  std::vector<Access> QueryOverlapping(const Access& access) const;

  // Calls f(entry) for every entry that overlaps one of the accesses, the
  // latest first (an entry overlapping several is visited once per access).
  template <class F>
  void ForEachOverlapping(const std::vector<Access>& accesses, F f) const {
    std::vector<Access> hits;
    for (const auto& a : accesses) {
      for (const auto& e : QueryOverlapping(a)) hits.push_back(e);
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Access& l, const Access& r) { return l.seq > r.seq; });
    for (const auto& e : hits) f(e);
  }

 private:
  struct ByStart {
    bool operator()(const Access& l, const Access& r) const { return l.start < r.start; }
  };
  std::set<Access, ByStart> entries_;
};

// The semaphore memory an on-chip placement belongs to: the accumulator
// memory is split into one power-of-two region per act unit. Throws
// std::runtime_error "Unknown Memory type provided." for another memory.
vyn::Mem SemaphoreMemory(const vyn::Arch& arch, const PhysicalBuffer& placement);

// The keys every instruction of a unit carries, all false: one pair per
// other unit that writes a memory this unit reads, or reads one it writes.
std::map<Unit, SyncFlags> UnitTemplates(const vyn::Arch& arch);

// Every instruction but MergeSubTiles, in program order, with its flags.
// External data is tracked by the bytes each tile transfer touches, row by
// row. Throws std::logic_error for a write by one unit over bytes another
// unit wrote and nobody read since (no semaphore orders two writes), and
// std::out_of_range ("map::at") for an instruction without a unit or a
// buffer without a placement. A read of on-chip bytes that nothing wrote is
// a broken compile and fatal ("Read without write").
std::vector<SyncInstruction> PassSyncCode(
    const vyn::Arch& arch, instructions::CodeEmitter<instructions::LoweredInstruction>& code,
    const std::map<buffer::XBuf, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units);

std::ostream& operator<<(std::ostream& os, Module module);
std::ostream& operator<<(std::ostream& os, Memory memory);
std::ostream& operator<<(std::ostream& os, DepType type);
std::ostream& operator<<(std::ostream& os, const Unit& unit);
std::ostream& operator<<(std::ostream& os, const SemaKey& key);

}  // namespace ruvo::compile::sync

#pragma once
// What each instruction of a piece of code writes, reads, keeps apart in
// banks and stores in another's storage, kept between walks over the code:
// an instruction is read again only once a rewrite has touched it, so a
// walk repeated after each small rewrite reads flat tables instead of the
// instructions.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/code/buffer.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile::schedule {

class AccessCache {
 public:
  struct Shared {
    buffer::XBuf buf;
    buffer::XBuf into;
    bool chain = false;  // an accumulator chain, else a merge input
  };
  // Ranges into the tables; stable until the next Of of a new or touched
  // instruction.
  struct Entry {
    uint32_t dest_begin = 0, dest_end = 0;
    uint32_t source_begin = 0, source_end = 0;
    uint32_t apart_begin = 0, apart_end = 0;
    uint32_t shared_begin = 0, shared_end = 0;
  };

  AccessCache();

  // The entry of the instruction, read from the code when it is new to the
  // cache or touched since.
  Entry Of(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
           instructions::InstrId id);
  // The instruction changed: read it again next time.
  void Touch(instructions::InstrId id);

  // GetSizedDestinations, GetSources, ForEachBankConflict's pairs and
  // ForEachSharedStorage's calls, in their orders.
  std::span<const instructions::SizedBuffer> Destinations(const Entry& e) const {
    return {dests_.data() + e.dest_begin, e.dest_end - e.dest_begin};
  }
  std::span<const buffer::XBuf> Sources(const Entry& e) const {
    return {sources_.data() + e.source_begin, e.source_end - e.source_begin};
  }
  std::span<const std::pair<buffer::XBuf, buffer::XBuf>> Apart(const Entry& e) const {
    return {apart_.data() + e.apart_begin, e.apart_end - e.apart_begin};
  }
  std::span<const Shared> SharedStorage(const Entry& e) const {
    return {shared_.data() + e.shared_begin, e.shared_end - e.shared_begin};
  }

 private:
  Entry Read(const instructions::VirtualInstruction& instruction);
  static bool FitsIn(const Entry& read, const Entry& old);
  // The ranges just read, moved into the old entry's places.
  Entry Reuse(const Entry& read, const Entry& old);

  google::dense_hash_map<uint64_t, uint32_t> entry_of_;
  std::vector<Entry> entries_;
  std::vector<bool> stale_;  // per entry: touched since it was read
  std::vector<instructions::SizedBuffer> dests_;
  std::vector<buffer::XBuf> sources_;
  std::vector<std::pair<buffer::XBuf, buffer::XBuf>> apart_;
  // Old entries of touched instructions stay unused: a rewrite touches a
  // few instructions only.
  std::vector<Shared> shared_;
};

}  // namespace ruvo::compile::schedule

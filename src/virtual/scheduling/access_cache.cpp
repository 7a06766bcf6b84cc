#include "virtual/scheduling/access_cache.h"

#include <algorithm>
#include <limits>

#include "ir/internal_check.h"
#include "virtual/scheduling/buffer_ledger.h"

namespace ruvo::compile::schedule {
namespace {

constexpr uint64_t kNoId = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kLimit = std::numeric_limits<uint32_t>::max();

uint32_t Size(size_t size) {
  // Tables beyond 2^32 entries would need more memory than any code has.
  RUVO_CHECK(size < kLimit);
  return static_cast<uint32_t>(size);
}

}  // namespace

AccessCache::AccessCache() { entry_of_.set_empty_key(kNoId); }

AccessCache::Entry AccessCache::Read(const instructions::VirtualInstruction& instruction) {
  Entry e;
  e.dest_begin = Size(dests_.size());
  for (auto& dest : instructions::GetSizedDestinations(instruction)) dests_.push_back(dest);
  e.dest_end = Size(dests_.size());
  e.source_begin = Size(sources_.size());
  for (auto& source : instructions::GetSources(instruction)) sources_.push_back(source);
  e.source_end = Size(sources_.size());
  e.apart_begin = Size(apart_.size());
  ForEachBankConflict(instruction, [this](const buffer::XBuf& a, const buffer::XBuf& b) {
    apart_.emplace_back(a, b);
  });
  e.apart_end = Size(apart_.size());
  e.shared_begin = Size(shared_.size());
  ForEachSharedStorage(
      instruction,
      [this](const auto& acc, const auto& dest) { shared_.push_back({acc, dest, true}); },
      [this](const auto& input, const auto& dest) { shared_.push_back({input, dest, false}); });
  e.shared_end = Size(shared_.size());
  return e;
}

AccessCache::Entry AccessCache::Of(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
    instructions::InstrId id) {
  // The hash table's empty key cannot be stored: such an id is read each time.
  if (id.value == kNoId) return Read(code(id));
  const auto found = entry_of_.find(id.value);
  if (found != entry_of_.end() && !stale_[found->second]) return entries_[found->second];
  const Entry e = Read(code(id));
  if (found == entry_of_.end()) {
    const uint32_t index = Size(entries_.size());
    entries_.push_back(e);
    stale_.push_back(false);
    entry_of_[id.value] = index;
    return e;
  }
  // A rewired instruction reads as many buffers as before: it is read again
  // into its old place, so rewrites repeated over many attempts do not grow
  // the tables.
  Entry& old = entries_[found->second];
  stale_[found->second] = false;
  if (FitsIn(e, old)) {
    old = Reuse(e, old);
  } else {
    old = e;
  }
  return old;
}

void AccessCache::Touch(instructions::InstrId id) {
  if (id.value == kNoId) return;
  const auto found = entry_of_.find(id.value);
  if (found != entry_of_.end()) stale_[found->second] = true;
}

bool AccessCache::FitsIn(const Entry& read, const Entry& old) {
  return read.dest_end - read.dest_begin <= old.dest_end - old.dest_begin &&
         read.source_end - read.source_begin <= old.source_end - old.source_begin &&
         read.apart_end - read.apart_begin <= old.apart_end - old.apart_begin &&
         read.shared_end - read.shared_begin <= old.shared_end - old.shared_begin;
}

AccessCache::Entry AccessCache::Reuse(const Entry& read, const Entry& old) {
  // Each range moves back over the old one; what was read last sits at the
  // end of every table.
  const auto move_back = [](auto& table, uint32_t begin, uint32_t end, uint32_t to) {
    std::copy(table.begin() + begin, table.begin() + end, table.begin() + to);
    table.resize(begin);
    return to + (end - begin);
  };
  Entry e = old;
  e.dest_end = move_back(dests_, read.dest_begin, read.dest_end, old.dest_begin);
  e.source_end = move_back(sources_, read.source_begin, read.source_end, old.source_begin);
  e.apart_end = move_back(apart_, read.apart_begin, read.apart_end, old.apart_begin);
  e.shared_end = move_back(shared_, read.shared_begin, read.shared_end, old.shared_begin);
  return e;
}

}  // namespace ruvo::compile::schedule

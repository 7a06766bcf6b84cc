#include "virtual/scheduling/access_cache.h"

#include <glog/logging.h>

#include <limits>

#include "virtual/scheduling/buffer_ledger.h"

namespace ruvo::compile::schedule {
namespace {

constexpr uint64_t kNoId = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kStale = std::numeric_limits<uint32_t>::max();

uint32_t Size(size_t size) {
  // Tables beyond 2^32 entries would need more memory than any code has.
  CHECK(size < kStale);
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
  if (found != entry_of_.end() && found->second != kStale) return entries_[found->second];
  const Entry e = Read(code(id));
  const uint32_t index = Size(entries_.size());
  entries_.push_back(e);
  entry_of_[id.value] = index;
  return e;
}

void AccessCache::Touch(instructions::InstrId id) {
  if (id.value == kNoId) return;
  const auto found = entry_of_.find(id.value);
  if (found == entry_of_.end() || found->second == kStale) return;
  found->second = kStale;
}

}  // namespace ruvo::compile::schedule

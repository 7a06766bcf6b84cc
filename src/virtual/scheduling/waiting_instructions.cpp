/*
 * Ranks instructions by how long they sat between release and start. Both MostWaiting overloads
 * collect pairs of wait and id, one from the spans touching a window and the other from a given
 * list, and hand them to LongestFirst for ordering. They read released_at_ and spans_ without
 * changing them, so both tables must be filled beforehand from the same run.
 */
#include "virtual/scheduling/waiting_instructions.h"

#include <algorithm>
#include <utility>

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

bool IsLoad(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::LoadWeight>(instruction) ||
         std::holds_alternative<instructions::LoadTile>(instruction);
}

bool IsPlaceholderLoad(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::DummyLoad<buffer::Buffer<buffer::WEIGHT>>>(
             instruction) ||
         std::holds_alternative<instructions::DummyLoad<buffer::Buffer<buffer::DATA>>>(
             instruction);
}

// The span table is walked in hash order, so the id decides between equal
// waits.
std::vector<InstrId> LongestFirst(std::vector<std::pair<int64_t, InstrId>> waits) {
  std::sort(waits.begin(), waits.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<InstrId> ids;
  ids.reserve(waits.size());
  for (const auto& [wait, id] : waits) ids.push_back(id);
  return ids;
}

}  // namespace

// Bounds are inclusive: for the window [10,20] a span [20,25] is kept and [21,25] is not.
std::vector<InstrId> WaitingInstructions::MostWaiting(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, const Span& window,
    const std::set<InstrId>& excluded) const {
  std::vector<std::pair<int64_t, InstrId>> waits;
  for (const auto& [id, span] : spans_) {
    // The window first: it needs no lookup, and every span is of the code.
    if (span.start > window.end || span.end < window.start) continue;
    const auto& instruction = code(id);
    if (IsLoad(instruction) || IsPlaceholderLoad(instruction)) continue;
    if (excluded.contains(id)) continue;
    const auto released = released_at_.find(id);
    // An instruction released at 25 that starts at 40 waited 15 cycles; without a release entry
    // its wait would be 40.
    waits.emplace_back(span.start - (released == released_at_.end() ? 0 : released->second), id);
  }
  return LongestFirst(std::move(waits));
}

std::vector<InstrId> WaitingInstructions::MostWaiting(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
    const std::vector<InstrId>& ids) const {
  std::vector<std::pair<int64_t, InstrId>> waits;
  for (const InstrId id : ids) {
    // Placeholder loads stay in here, unlike in the window overload. An id given twice is also
    // returned twice, since nothing removes duplicates.
    if (IsLoad(code(id))) continue;
    const auto released = released_at_.find(id);
    waits.emplace_back(
        spans_.at(id).start - (released == released_at_.end() ? 0 : released->second), id);
  }
  return LongestFirst(std::move(waits));
}

}  // namespace ruvo::compile::schedule

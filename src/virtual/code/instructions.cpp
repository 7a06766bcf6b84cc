/*
 * Hands out ids and keeps one body of code in program order. A list carries the order and a hash
 * map holds each instruction beside its list position, so inserting and erasing change both
 * together. Insertion never draws from the generator: an instruction arrives with its id already
 * set, normally taken from the shared generator beforehand.
 */
#include "virtual/code/instructions.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "ir/internal_check.h"

namespace ruvo::compile::instructions {
namespace {

constexpr int64_t kLastId = std::numeric_limits<int64_t>::max();

// Leaves the subgraph's base out of the message: id 4294967297, the first for base 1 << 32, prints
// as 1.
std::string LowerHalf(InstrId id) { return std::to_string(static_cast<int32_t>(id.Number())); }

}  // namespace

IdGen::IdGen(int64_t base) : last_instruction_(base) { next_buffer_.fill(base + 1); }

IdGen IdGen::ContinuingAfter(int64_t instruction, int64_t data, int64_t weight, int64_t acc,
                             int64_t spill) {
  IdGen gen;
  gen.last_instruction_ = instruction;
  const int64_t largest[] = {data, weight, acc, spill};
  for (std::size_t kind = 0; kind < gen.next_buffer_.size(); ++kind) {
    // The limit itself is refused because adding one to it would overflow.
    RUVO_CHECK_LT(largest[kind], kLastId) << "buffer ids exhausted";
    gen.next_buffer_[kind] = largest[kind] + 1;
  }
  return gen;
}

InstrId IdGen::NewInstrId() {
  if (last_instruction_ == kLastId) throw std::overflow_error("Error: no instruction ids left");
  return InstrId{static_cast<uint64_t>(++last_instruction_)};
}

int64_t IdGen::TakeBufferId(std::size_t kind) {
  int64_t& next = next_buffer_[kind];
  // The largest value is not handed out here, since stepping past it would overflow; NewInstrId
  // steps first and can still return it.
  if (next == kLastId) throw std::overflow_error("Error: no buffer ids left");
  return next++;
}

template <class V>
CodeEmitter<V>::CodeEmitter(const CodeEmitter& other) : id_gen_(other.id_gen_) {
  // The ids are distinct already: no checks, and the table sized once.
  by_id_.reserve(other.by_id_.size());
  for (const InstrId id : other.order_) {
    // The map needs positions in this list, as those in other's map point into other's nodes.
    const Position it = order_.insert(order_.end(), id);
    by_id_.try_emplace(id, other(id), it);
  }
}

template <class V>
CodeEmitter<V>& CodeEmitter<V>::operator=(CodeEmitter other) noexcept {
  // Swapping lists keeps iterators to their elements valid, so the stored positions still match
  // after the maps are swapped.
  order_.swap(other.order_);
  by_id_.swap(other.by_id_);
  id_gen_.swap(other.id_gen_);
  return *this;
}

template <class V>
InstrId CodeEmitter<V>::insertAt(const V& instruction, Position position) {
  const InstrId id = GetId(instruction);
  if (contains(id)) {
    throw std::logic_error("Error: InsertAt: the instruction exists already. Id: " +
                           LowerHalf(id));
  }
  const Position it = order_.insert(position, id);
  by_id_.emplace(id, std::make_pair(instruction, it));
  return id;
}

template <class V>
typename CodeEmitter<V>::Position CodeEmitter<V>::getIt(InstrId id) const {
  const auto entry = by_id_.find(id);
  if (entry == by_id_.end()) {
    throw std::logic_error("Error: InsertBefore: the instruction does not exists. Id: " +
                           LowerHalf(id));
  }
  return entry->second.second;
}

template <class V>
void CodeEmitter<V>::erase(InstrId id) {
  const auto entry = by_id_.find(id);
  if (entry == by_id_.end()) {
    throw std::logic_error("Error: Delete: the instruction does not exists. Id: " +
                           LowerHalf(id));
  }
  // The list goes first: the position is read from the map entry, which the next line destroys.
  order_.erase(entry->second.second);
  by_id_.erase(entry);
}

template class CodeEmitter<VirtualInstruction>;
template class CodeEmitter<LoweredInstruction>;

}  // namespace ruvo::compile::instructions

#pragma once
// The container of one subgraph's code and the generator of its ids.
//
// IdGen hands out instruction ids and buffer ids of the four kinds from five
// independent counters. Every emitter holding one shares it, so copies of
// code, code added by later passes and lowered code never reuse an id. It has
// no lock: the emitters sharing a generator are used by one thread at a time.
//
// CodeEmitter keeps the program order as a list of ids and finds, inserts
// before and erases any instruction in constant time: the map holds each
// instruction with the position of its id in the list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/lowered_instructions.h"

namespace ruvo::compile::instructions {

class IdGen {
 public:
  // The first instruction id and the first buffer id of every kind are
  // base + 1; the compile of subgraph s passes s << 32.
  explicit IdGen(int64_t base = 0);

  // Continues after the largest ids met: the next instruction id is
  // instruction + 1, the next buffer of a kind its largest id + 1. Each value
  // must be below the largest signed 64-bit value.
  static IdGen ContinuingAfter(int64_t instruction, int64_t data, int64_t weight, int64_t acc,
                               int64_t spill);

  // Throw std::overflow_error when the counter has no id left.
  InstrId NewInstrId();
  template <class Kind>
  buffer::Buffer<Kind> NewBuffer() {
    return {TakeBufferId(buffer::KindIndex<Kind>())};
  }

 private:
  int64_t TakeBufferId(std::size_t kind);

  int64_t last_instruction_;  // the last id handed out
  std::array<int64_t, 4> next_buffer_;  // the next id per XBuf kind
};

template <class V>
class CodeEmitter {
 public:
  using Position = std::list<InstrId>::const_iterator;

  explicit CodeEmitter(std::shared_ptr<IdGen> id_gen) : id_gen_(std::move(id_gen)) {}

  // Copies every instruction in program order; the copy shares the generator.
  CodeEmitter(const CodeEmitter& other);
  // Moving keeps the list nodes, so the stored positions stay valid.
  CodeEmitter(CodeEmitter&&) = default;
  CodeEmitter& operator=(CodeEmitter other) noexcept;

  // Stores a copy of the instruction under its own id, just before position
  // (end() appends), and returns the id. Throws std::bad_variant_access for a
  // union without a value and std::logic_error when the id is held already,
  // both before anything changes.
  InstrId insertAt(const V& instruction, Position position);

  // The position of the id in program order; throws std::logic_error
  // "Error: InsertBefore: the instruction does not exists. Id: " + the lower
  // 32 bits as a signed number when the id is not held.
  Position getIt(InstrId id) const;

  // Throws std::logic_error "Error: Delete: the instruction does not exists.
  // Id: " + the lower 32 bits, changing nothing, when the id is not held.
  void erase(InstrId id);

  // The instruction stored under id; throws std::out_of_range when absent.
  V& operator()(InstrId id) { return by_id_.at(id).first; }
  const V& operator()(InstrId id) const { return by_id_.at(id).first; }

  bool contains(InstrId id) const { return by_id_.count(id) != 0; }
  std::size_t size() const { return order_.size(); }

  // The ids in program order.
  Position begin() const { return order_.begin(); }
  Position end() const { return order_.end(); }

  const std::shared_ptr<IdGen>& id_gen() const { return id_gen_; }

 private:
  std::list<InstrId> order_;
  std::unordered_map<InstrId, std::pair<V, Position>> by_id_;
  std::shared_ptr<IdGen> id_gen_;
};

extern template class CodeEmitter<VirtualInstruction>;
extern template class CodeEmitter<LoweredInstruction>;

}  // namespace ruvo::compile::instructions

#pragma once
// The scheduler's table of buffer facts for one piece of virtual code, so
// that nobody walks the code again: per written buffer its size and the root
// whose storage it shares, per instruction the roots it reads and writes, per
// root its producers and consumers, and which roots must not share a bank.
//
// Two kinds of instruction make buffers share storage: an accumulating
// convolution adds into the accumulator of the previous one of its chain (all
// of a chain live in the chain's last destination), and a MergeSubTiles
// assembles its inputs inside its destination. Every relation but traits
// holds between roots.
//
// The constraints of parallel reads (Add...) last until the next Populate or
// ClearState; owners add them again after each rebuild.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/buffer_hasher.h"
#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile::schedule {

// Calls chain(acc, dest) for an accumulating convolution and merge(input,
// dest_buf) for every input of a MergeSubTiles: the buffers the instruction
// stores in another's storage. Walked backwards over the code, the last
// convolution of a chain comes first.
template <class Chain, class Merge>
void ForEachSharedStorage(const instructions::VirtualInstruction& instruction, Chain&& chain,
                          Merge&& merge) {
  if (const auto* conv = std::get_if<instructions::Convolution>(&instruction)) {
    if (!buffer::IsZeroBuf(conv->acc)) chain(conv->acc, conv->dest);
  } else if (const auto* dw = std::get_if<instructions::DWConvolution>(&instruction)) {
    if (!buffer::IsZeroBuf(dw->acc)) chain(dw->acc, dw->dest);
  } else if (const auto* m = std::get_if<instructions::MergeSubTiles>(&instruction)) {
    for (const auto& input : m->inputs) merge(input, m->dest_buf);
  }
}

// Calls apart(a, b) for every pair of buffers of one memory that the
// instruction accesses at once, so that they must lie in different banks.
void ForEachBankConflict(const instructions::VirtualInstruction& instruction,
                         const std::function<void(const buffer::XBuf&, const buffer::XBuf&)>& apart);

class BufferLedger {
  struct CodeConstraints;

 public:
  struct BufTraits {
    int64_t size = 0;  // as GetSizedDestinations gives it
    buffer::XBuf root;
  };

  // What Populate builds: every member, or only what a walk over the code
  // placing buffers needs (traits, the four access tables and the bank
  // constraints), leaving roots, buffers_of, producers and consumers empty
  // and incompatible without the roots that have no constraint.
  enum class Scope { kAll, kAccesses };

  // Rebuilds the members from the code. A buffer written twice in the code
  // is an internal error "ok"; a buffer that no instruction writes but that a
  // root lookup needs throws std::out_of_range "map::at". After
  // KeepForFixedCode of this code and scope, only the bank constraints are
  // set back to what the code gives: the rest cannot have changed.
  void Populate(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                Scope scope = Scope::kAll);
  void ClearState();
  // For an owner whose code never changes (a scheduler, a partition): remembers the
  // constraints the last Populate of the code gave, so that the bank
  // mutators' Populate on every try copies three tables instead of walking
  // the code. Copies of the ledger share what it remembers.
  void KeepForFixedCode(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                        Scope scope = Scope::kAll);

  // The root of a written buffer; throws std::out_of_range "map::at" for
  // any other.
  const buffer::XBuf& AliasOf(const buffer::XBuf& buf) const { return traits.at(buf).root; }

  // Each appends the root of one to the incompatible list of the other's
  // root and the other way round; repeats are kept.
  void AddIncompatible(const buffer::XBuf& a, const buffer::XBuf& b);
  // Every ordered pair of distinct members, so each unordered pair twice:
  // incompatible, and joined in the data or weight conflict graph.
  void AddParallelDataBuffers(const std::set<buffer::XBuf>& buffers);
  void AddParallelWeightBuffers(const std::set<buffer::XBuf>& buffers);

  // Tentative edits, for an owner that tries edits and may take them back:
  // after OpenUndo the first change saves the bank constraints (on the kept
  // code a Populate and the Add... calls change nothing else; a rebuild
  // from other code saves the whole ledger), Undo puts the ledger back as
  // it was at OpenUndo and CloseUndo keeps the edits.
  void OpenUndo();
  void Undo();
  void CloseUndo();

  // One entry per sized destination, spill slots included.
  std::map<buffer::XBuf, BufTraits> traits;
  // The roots of all destinations but spill slots, ascending.
  std::vector<buffer::XBuf> roots;
  // Every root of roots has an entry; order carries no meaning.
  std::map<buffer::XBuf, std::vector<buffer::XBuf>> incompatible;
  // Symmetric; a root is a key only once it has a neighbour.
  std::map<buffer::XBuf, std::set<buffer::XBuf>> adjacent_data_buffers;
  std::map<buffer::XBuf, std::set<buffer::XBuf>> parallel_weight_buffers;
  // Data and weight roots; every instruction has an entry.
  std::unordered_map<instructions::InstrId, std::set<buffer::XBuf>> reads;
  std::unordered_map<instructions::InstrId, std::set<buffer::XBuf>> writes;
  // reads, then writes, each in set order; only instructions with some.
  std::unordered_map<instructions::InstrId, std::vector<buffer::XBuf>> buffers_of;
  // Accumulator reads other than accumulations in place; every instruction
  // has an entry in both.
  std::unordered_map<instructions::InstrId, std::set<buffer::Buffer<buffer::ACC>>> acc_reads;
  std::unordered_map<instructions::InstrId, std::set<buffer::Buffer<buffer::ACC>>> acc_writes;
  // In program order without repeats; MergeSubTiles is never listed, nor is
  // a convolution as consumer of the accumulator it extends.
  std::unordered_map<buffer::XBuf, std::vector<instructions::InstrId>, Hasher> producers;
  std::unordered_map<buffer::XBuf, std::vector<instructions::InstrId>, Hasher> consumers;

 private:
  struct BankConstraints {
    std::map<buffer::XBuf, std::vector<buffer::XBuf>> incompatible;
    std::map<buffer::XBuf, std::set<buffer::XBuf>> adjacent_data_buffers;
    std::map<buffer::XBuf, std::set<buffer::XBuf>> parallel_weight_buffers;
    std::shared_ptr<const CodeConstraints> kept;
  };

  // Called before every change of the constraints.
  void SaveForUndo();
  void Join(std::map<buffer::XBuf, std::set<buffer::XBuf>>& graph, const buffer::XBuf& a,
            const buffer::XBuf& b);
  void AddParallelBuffers(std::map<buffer::XBuf, std::set<buffer::XBuf>>& graph,
                          const std::set<buffer::XBuf>& buffers);
  void AddBankConstraints(const instructions::VirtualInstruction& instruction);
  // The steps of a rebuild, in order.
  void FileTraits(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);
  void ShareRoots(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);
  // The roots in ascending order, for the members only a whole rebuild has.
  void CollectRoots(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);
  // The roots one instruction reads and writes; with all, its place among
  // the producers and consumers too.
  void RecordAccesses(instructions::InstrId id, const instructions::VirtualInstruction& instruction,
                      bool all);
  // Per instruction its roots read, then written.
  void ListBuffersOf(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

  std::shared_ptr<const CodeConstraints> kept_;
  bool undo_open_ = false;
  std::optional<BankConstraints> undo_;
  // The whole ledger at OpenUndo, once a rebuild from other code changed
  // the rest too.
  std::shared_ptr<const BufferLedger> undo_whole_;
};

}  // namespace ruvo::compile::schedule

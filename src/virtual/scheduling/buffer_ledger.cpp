/*
 * Builds the tables of storage roots, accesses and bank conflicts for one piece of code, and lets
 * tentative changes be taken back. A rebuild first makes each written buffer its own root, then
 * redirects the roots where storage is shared, and only then records accesses and conflicts,
 * because both look up roots. Edits of the conflict tables go through SaveForUndo first, so that
 * Undo finds the state before the first of them. Once the code is declared fixed, a later rebuild
 * copies the conflict tables from a shared snapshot.
 */
#include "virtual/scheduling/buffer_ledger.h"

#include <iterator>
#include <utility>
#include <variant>

#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::ACC;
using buffer::Buffer;
using buffer::SPILL;
using buffer::XBuf;
using instructions::InstrId;
using BufferGraph = std::map<XBuf, std::set<XBuf>>;

// Spill slots get traits but stay out of the roots and of the read and write sets.
bool IsSpill(const XBuf& buf) { return std::holds_alternative<Buffer<SPILL>>(buf); }

// An instruction meets each root once in a row, so comparing with the last
// entry keeps the lists free of repeats without searching them.
void AppendOnce(std::vector<InstrId>& ids, InstrId id) {
  if (ids.empty() || ids.back() != id) ids.push_back(id);
}

// Widens a typed list to XBuf, so that records with buffers of different memories fit the same
// BankGroup.
template <class Kind>
std::vector<XBuf> Buffers(const std::vector<Buffer<Kind>>& buffers) {
  return {buffers.begin(), buffers.end()};
}

// Which buffers of one memory an instruction accesses at once, so they must
// lie in different banks: a few fixed fields and every duplicate it writes.
struct BankGroup {
  // Stays false for the kinds that fall through to the template overload below, whose group is
  // empty.
  bool constrained = false;
  std::vector<XBuf> fixed;
  std::vector<XBuf> duplicates;
};

// Overload resolution prefers the plain overloads to the template on an equal match, so a kind
// gets bank conflicts only by having its own overload here.
struct BankGroupOf {
  BankGroup operator()(const instructions::LoadWeight& r) const {
    return {true, {r.dest}, Buffers(r.duplicates)};
  }
  BankGroup operator()(const instructions::LoadTile& r) const {
    return {true, {r.dest}, Buffers(r.duplicates)};
  }
  BankGroup operator()(const instructions::ActRegular& r) const {
    return {true, {r.dest}, Buffers(r.duplicates)};
  }
  BankGroup operator()(const instructions::ActResidual& r) const {
    return {true, {r.i1_buf, r.dest}, Buffers(r.duplicates)};
  }
  BankGroup operator()(const instructions::Upsampling& r) const {
    return {true, {r.dest, r.in_buf}, Buffers(r.duplicates)};
  }
  BankGroup operator()(const instructions::RunMaxPool& r) const {
    return {true, {r.dbuf, r.dest}, Buffers(r.duplicates)};
  }
  // The other kinds access at most one buffer of each memory, or buffers that
  // share storage (a merge's inputs and destination, a chain's accumulators);
  // the accumulator inputs and parameters of acts and convolution sources
  // take no part.
  template <class Record>
  BankGroup operator()(const Record&) const {
    return {};
  }
};

}  // namespace

// Duplicate pairs come in both orders, fixed pairs once. With fixed f0, f1 and duplicates d0, d1
// the calls are (f0,f1), (f0,d0), (f1,d0), (d0,d1), (f0,d1), (f1,d1), (d1,d0). A callback that
// appends to lists therefore records d0 and d1 twice against each other.
void ForEachBankConflict(const instructions::VirtualInstruction& instruction,
                         const std::function<void(const XBuf&, const XBuf&)>& apart) {
  const BankGroup group = std::visit(BankGroupOf{}, instruction);
  if (!group.constrained) return;
  if (group.fixed.size() == 2) apart(group.fixed[0], group.fixed[1]);
  for (std::size_t i = 0; i < group.duplicates.size(); ++i) {
    for (const auto& fixed : group.fixed) apart(fixed, group.duplicates[i]);
    for (std::size_t j = 0; j < group.duplicates.size(); ++j) {
      if (j != i) apart(group.duplicates[i], group.duplicates[j]);
    }
  }
}

// The conflict tables as the code alone gives them, with the key that tells whether they still
// apply. The code pointer is only compared, and the snapshot is const because copies of the ledger
// share it.
struct BufferLedger::CodeConstraints {
  const instructions::CodeEmitter<instructions::VirtualInstruction>* code;
  size_t size;
  Scope scope;
  std::map<XBuf, std::vector<XBuf>> incompatible;
  BufferGraph adjacent_data_buffers;
  BufferGraph parallel_weight_buffers;
};

// Empties the ledger but keeps an open undo alive. The saved constraints alone can't bring back
// traits and access tables, so the first clear under an open undo also stores a copy of the whole
// ledger.
void BufferLedger::ClearState() {
  SaveForUndo();
  if (undo_open_ && !undo_whole_) {
    auto whole = std::make_shared<BufferLedger>(*this);
    // The constraints may have been edited since OpenUndo, so the copy takes the saved ones over
    // the current ones.
    whole->incompatible = undo_->incompatible;
    whole->adjacent_data_buffers = undo_->adjacent_data_buffers;
    whole->parallel_weight_buffers = undo_->parallel_weight_buffers;
    whole->kept_ = undo_->kept;
    // The copy must not carry an undo of its own, or restoring it would bring back a stale one.
    whole->CloseUndo();
    undo_whole_ = std::move(whole);
  }
  // The assignment of an empty ledger below would wipe the undo state too, so it is carried across
  // in locals.
  const bool undo_open = undo_open_;
  std::optional<BankConstraints> undo = std::move(undo_);
  std::shared_ptr<const BufferLedger> undo_whole = std::move(undo_whole_);
  *this = BufferLedger();
  undo_open_ = undo_open;
  undo_ = std::move(undo);
  undo_whole_ = std::move(undo_whole);
}

void BufferLedger::KeepForFixedCode(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, Scope scope) {
  Populate(code, scope);
  // Taken right after Populate, before an owner adds constraints of parallel reads; otherwise
  // those would come back with each later Populate.
  kept_ = std::make_shared<const CodeConstraints>(
      CodeConstraints{&code, code.size(), scope, incompatible, adjacent_data_buffers, parallel_weight_buffers});
}

void BufferLedger::Populate(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, Scope scope) {
  SaveForUndo();
  // The match goes by address, size and scope, so an instruction replaced in place would go
  // unnoticed; the owner must keep the code unchanged.
  if (kept_ && kept_->code == &code && kept_->size == code.size() && kept_->scope == scope) {
    incompatible = kept_->incompatible;
    adjacent_data_buffers = kept_->adjacent_data_buffers;
    parallel_weight_buffers = kept_->parallel_weight_buffers;
    return;
  }
  // This drops kept_ as well, so a rebuild from other code ends the shortcut until
  // KeepForFixedCode is called again.
  ClearState();
  const bool all = scope == Scope::kAll;
  reads.reserve(code.size());
  writes.reserve(code.size());
  acc_reads.reserve(code.size());
  acc_writes.reserve(code.size());
  if (all) buffers_of.reserve(code.size());
  FileTraits(code);
  ShareRoots(code);
  if (all) CollectRoots(code);
  for (const InstrId id : code) RecordAccesses(id, code(id), all);
  // Creates an empty list for each root without conflicts. With kAccesses roots is empty and this
  // adds nothing.
  for (const auto& root : roots) incompatible[root];
  for (const InstrId id : code) AddBankConstraints(code(id));
  if (all) ListBuffersOf(code);
}

void BufferLedger::FileTraits(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  for (const InstrId id : code) {
    for (const auto& [buf, size] : instructions::GetSizedDestinations(code(id))) {
      // Each buffer starts as its own root. A failed emplace means a second write of the same
      // buffer, which would leave its size and root ambiguous.
      const bool ok = traits.emplace(buf, BufTraits{size, buf}).second;
      RUVO_CHECK(ok);
    }
  }
}

void BufferLedger::ShareRoots(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  // Backwards, so the last convolution of a chain hands its root down the
  // whole chain.
  for (auto it = std::make_reverse_iterator(code.end());
       it != std::make_reverse_iterator(code.begin()); ++it) {
    // With convolutions a, then b adding into a, then c adding into b, the backward walk first
    // sets the root of b to c, then finds c as the root of b and gives it to a. A forward walk
    // would leave a at b.
    ForEachSharedStorage(
        code(*it),
        [this](const auto& acc, const auto& dest) {
          const XBuf root = AliasOf(dest);
          traits.at(acc).root = root;
        },
        [this](const auto& input, const auto& dest) { traits.at(input).root = dest; });
  }
}

void BufferLedger::CollectRoots(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  // The set removes repeats, as a whole chain yields one root, and gives the ascending order.
  std::set<XBuf> root_set;
  for (const InstrId id : code) {
    for (const auto& dest : instructions::GetDestinations(code(id))) {
      if (!IsSpill(dest)) root_set.insert(AliasOf(dest));
    }
  }
  roots.assign(root_set.begin(), root_set.end());
  producers.reserve(roots.size());
  consumers.reserve(roots.size());
}

void BufferLedger::RecordAccesses(InstrId id, const instructions::VirtualInstruction& instruction,
                                  bool all) {
  const bool is_merge = std::holds_alternative<instructions::MergeSubTiles>(instruction);
  // Indexing creates the entries even when they stay empty, so that later lookups with at()
  // succeed for each instruction.
  auto& read_set = reads[id];
  auto& write_set = writes[id];
  auto& acc_read_set = acc_reads[id];
  auto& acc_write_set = acc_writes[id];
  // Destinations come first because the source loop needs the complete acc_write_set to recognise
  // an accumulation in place: the accumulator input and the destination then have the same root.
  for (const auto& dest : instructions::GetDestinations(instruction)) {
    if (IsSpill(dest)) continue;
    const XBuf root = AliasOf(dest);
    if (const auto* acc = std::get_if<Buffer<ACC>>(&root)) {
      acc_write_set.insert(*acc);
      if (all) AppendOnce(producers[root], id);
    } else {
      write_set.insert(root);
      // A merge of p and q into d has d as root on both sides, so it appears in the read and write
      // sets, but the producers of d remain the instructions that wrote p and q.
      if (all && !is_merge) AppendOnce(producers[root], id);
    }
  }
  for (const auto& source : instructions::GetSources(instruction)) {
    if (IsSpill(source)) continue;
    const XBuf root = AliasOf(source);
    if (const auto* acc = std::get_if<Buffer<ACC>>(&root)) {
      // An accumulation in place is neither a read nor a consumption.
      if (acc_write_set.contains(*acc)) continue;
      acc_read_set.insert(*acc);
      if (all) AppendOnce(consumers[root], id);
    } else {
      read_set.insert(root);
      if (all && !is_merge) AppendOnce(consumers[root], id);
    }
  }
}

void BufferLedger::ListBuffersOf(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  for (const InstrId id : code) {
    const auto& read_set = reads.at(id);
    const auto& write_set = writes.at(id);
    if (read_set.empty() && write_set.empty()) continue;
    // A root both read and written, such as that of a merge, is listed twice here.
    auto& buffers = buffers_of[id];
    buffers.assign(read_set.begin(), read_set.end());
    buffers.insert(buffers.end(), write_set.begin(), write_set.end());
  }
}

// Nothing is copied yet; the cost of saving falls on the first change.
void BufferLedger::OpenUndo() {
  undo_open_ = true;
  undo_.reset();
}

void BufferLedger::Undo() {
  if (undo_whole_) {
    // Held in a local because the assignment overwrites undo_whole_, which could otherwise free
    // the ledger while it is being copied.
    const std::shared_ptr<const BufferLedger> whole = std::move(undo_whole_);
    *this = *whole;
  } else if (undo_) {
    incompatible = std::move(undo_->incompatible);
    adjacent_data_buffers = std::move(undo_->adjacent_data_buffers);
    parallel_weight_buffers = std::move(undo_->parallel_weight_buffers);
    kept_ = std::move(undo_->kept);
  }
  CloseUndo();
}

void BufferLedger::CloseUndo() {
  undo_open_ = false;
  undo_.reset();
  undo_whole_.reset();
}

void BufferLedger::SaveForUndo() {
  // Only the first change saves; a second save would record edits that Undo has to remove.
  if (!undo_open_ || undo_) return;
  undo_ = BankConstraints{incompatible, adjacent_data_buffers, parallel_weight_buffers, kept_};
}

// Both roots are looked up before anything is saved or changed, so an unknown buffer throws and
// leaves the tables as they were.
void BufferLedger::AddIncompatible(const XBuf& a, const XBuf& b) {
  const XBuf root_a = AliasOf(a);
  const XBuf root_b = AliasOf(b);
  SaveForUndo();
  incompatible[root_a].push_back(root_b);
  incompatible[root_b].push_back(root_a);
}

void BufferLedger::Join(BufferGraph& graph, const XBuf& a, const XBuf& b) {
  const XBuf root_a = AliasOf(a);
  const XBuf root_b = AliasOf(b);
  SaveForUndo();
  graph[root_a].insert(root_b);
  graph[root_b].insert(root_a);
}

// For {a, b} the loops visit (a,b) and (b,a), so each root ends up twice in the other's
// incompatible list, while the graph's sets absorb the repeat.
void BufferLedger::AddParallelBuffers(BufferGraph& graph, const std::set<XBuf>& buffers) {
  for (const auto& a : buffers) {
    for (const auto& b : buffers) {
      if (a == b) continue;
      AddIncompatible(a, b);
      Join(graph, a, b);
    }
  }
}

void BufferLedger::AddParallelDataBuffers(const std::set<XBuf>& buffers) {
  AddParallelBuffers(adjacent_data_buffers, buffers);
}

void BufferLedger::AddParallelWeightBuffers(const std::set<XBuf>& buffers) {
  AddParallelBuffers(parallel_weight_buffers, buffers);
}

void BufferLedger::AddBankConstraints(const instructions::VirtualInstruction& instruction) {
  ForEachBankConflict(instruction, [this](const XBuf& a, const XBuf& b) {
    AddIncompatible(a, b);
    // Both buffers of a pair lie in the same memory, so the type of the first one picks the graph.
    Join(buffer::BufType(a) == Memory::WEIGHT_M ? parallel_weight_buffers : adjacent_data_buffers,
         a, b);
  });
}

}  // namespace ruvo::compile::schedule

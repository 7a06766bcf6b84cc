#pragma once
// Every decision the scheduler takes for one partition of virtual code: the
// unit of each instruction, the issue orders, the spread of super
// convolutions, the interconnect groups, the copies of buffers and the bank
// of every copy. Replaying it on the list scheduler gives the schedule; the
// replay writes its conflicts and waiting times back.
//
// A plain value, copied for every candidate the optimiser tries. Copies share
// the interconnect-group id generator, so a group id drawn through any copy,
// kept or rejected, is never handed out again.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/id_gen.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/code/memory.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/compute_id.h"
#include "virtual/scheduling/conflicting_bufs.h"
#include "virtual/scheduling/interconnect_conv_group.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/scheduling/waiting_instructions.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {
class SchedulerConfig;
}  // namespace ruvo::compile

namespace ruvo::compile::schedule {

class Partition;
class Random;

using Bank = std::tuple<Memory, int32_t>;

struct Solution {
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  using Spans = SpanTable;

  // Empty everywhere, without an id generator; the driver sets one before
  // any group is made.
  Solution() { non_conv_unit_of.set_empty_key(instructions::InstrId{0}); }

  // Banks. Lookups of missing entries throw std::out_of_range throughout.

  // Moving an instance of a fixed buffer to another bank is an internal error.
  void AssignBank(const BufInstance& buffer, const Bank& bank);
  // The bank holds an instance of a buffer the ledger lists as incompatible.
  bool IsIncompatible(const BufInstance& buffer, const Bank& bank,
                      const BufferLedger& ledger) const;
  // Some instance of buf other than excluded sits in the bank.
  bool AnyDuplicateHasSameBank(const buffer::XBuf& buf, const Bank& bank,
                               const BufInstance& excluded) const;
  // The buffer and every data or weight buffer that a convolution of one of
  // its interconnect groups reads.
  std::set<buffer::XBuf> BuffersReadTogether(const buffer::XBuf& buf, const Code& code) const;
  // AnyDuplicateHasSameBank for each of BuffersReadTogether.
  bool AnyDuplicateOfAnyBufHasSameBank(const BufInstance& buffer, const Bank& bank,
                                       const Code& code) const;
  // The data, respectively weight, roots read by the convolutions of groups
  // of two or more.
  std::set<buffer::XBuf> GetAllParallelDataBuffers(const BufferLedger& ledger) const;
  std::set<buffer::XBuf> GetAllParallelWeightBuffers(const BufferLedger& ledger) const;
  // Separates, per group, the buffers its convolutions read together.
  void InsertParallelConstraintsInBufferLedger(BufferLedger& ledger) const;

  // Re-banks every instance of the buffers inside banks first .. first + n
  // - 1, in one shuffled order with one cursor, keeping each instance's
  // memory kind. One shuffle per call. False when some instance finds no
  // bank; the instances handled before keep their new banks.
  bool assign_banks(const Code& code, const BufferLedger& ledger, Random& random,
                    const std::set<buffer::XBuf>& buffers, int32_t n, int32_t first);
  // False without any change when there are more buffers than banks.
  bool AssignBanksForParallelBuffers(const Code& code, BufferLedger& ledger, Random& random,
                                     std::set<buffer::XBuf> bufs, int32_t n, bool data,
                                     int32_t window);
  // The buffers of interconnect groups inside slice `window` of banks /
  // (window + 1) banks of each memory; a negative window throws
  // std::invalid_argument before any change.
  bool AssignBanks(const Code& code, BufferLedger& ledger, const vyn::Arch& arch, Random& random,
                   int32_t window);
  // Colours buffers live at the same time into different banks; false when
  // the banks do not suffice (weight banks may be written by then).
  bool AssignBanks(const Code& code, BufferLedger& ledger, const Spans& spans,
                   const vyn::Arch& arch);

  // Duplicates. Adds instances of buffers that several instructions read at
  // the same time in the last replay (spans), up to the smaller of
  // max_data_duplication and num_data_targets per buffer, with banks of
  // their own, re-banking the existing ones. Throws std::logic_error
  // "Couldn't assign bank for existing dup" when an existing instance finds
  // no bank.
  void InitialDuplicates(const Code& code, BufferLedger& ledger, const Spans& spans,
                         const vyn::Arch& arch, const SchedulerConfig& config,
                         IdGen<BufInstance>& gen, Random& random);
  // After a replay of the partition: drops the duplicates it never read
  // (instance 0 always stays), then gives banks to the instances without
  // one; banks already given never change. True when the colouring gave any
  // bank.
  bool AssignBanksDuplicates(Partition& partition);

  // Spreading. Cuts the convolutions of super convolution sc into
  // interconnect groups of at most k members on neighbouring units. False
  // only when assign is set and the bank assignment fails; the groups stay
  // then. Throws std::logic_error before any change when groups would be
  // made on a solution without group id generator, and std::invalid_argument
  // for an Arch with reduction_chain_length below 1 when banks are assigned.
  bool Spread(SuperConvId sc, int32_t k, const Code& code, BufferLedger& ledger,
              const vyn::Arch& arch, const SchedulerConfig& config, Random& random, bool assign);
  // Whether a spread can ever group convolutions of sc. Asked only under
  // the wide modes without the shared modes (elsewhere true): only a
  // wide-kernel part or a wide-input part whose members read alike can, and
  // never a chain with a member of the kinds Spread leaves alone.
  bool Groupable(SuperConvId sc, const Code& code, const SchedulerConfig& config) const;
  // Puts every convolution of sc back on its unit without group.
  void ClearSpread(SuperConvId sc, const Code& code, BufferLedger& ledger, const vyn::Arch& arch,
                   Random& random, bool assign);
  // The leading convolutions of sc that read one data buffer, 0 when fewer
  // than two or wide-kernel mode is off.
  uint32_t WideKernelModeConvs(SuperConvId sc, const Code& code,
                               const SchedulerConfig& config) const;
  // Throws std::logic_error "IC group of insn not found", "IC group size <=
  // 1", "IC group not aligned" or "Unused IC groups found"; n below 1 throws
  // std::invalid_argument.
  void CheckInterconnectGroups(int32_t n) const;

  // Instructions placed on a unit by themselves: loads, stores, fills,
  // spills, upsampling, pooling, merges, the convolutions of spread super
  // convolutions and the placeholders of code pieces. Entries are only
  // added or overwritten, never erased.
  google::dense_hash_map<instructions::InstrId, Unit> non_conv_unit_of;
  // The convolution unit of each super convolution placed as a whole.
  std::map<SuperConvId, Unit> super_conv_unit_of;
  std::map<BufInstance, Bank> bank_of;
  // Buffers whose bank must not change; in a code piece those shared with
  // other pieces.
  std::set<buffer::XBuf> fixed_bank_assignment;
  // Never empty; the first convolution decides the code piece.
  std::map<SuperConvId, std::vector<instructions::InstrId>> super_conv_order;
  std::vector<AnyId> compute_order;
  // The loads and stores in the order the first schedule issued them.
  std::vector<instructions::InstrId> load_store_order;
  // The instance numbers of each duplicated buffer.
  std::map<buffer::XBuf, std::vector<BufInstance::Id>> instances_of;
  // The convolutions a spread gave units of their own.
  std::set<instructions::InstrId> interconnect_followers;
  // Spread super convolutions with the number of units each occupies.
  std::map<SuperConvId, int32_t> spread_super_convs;
  ConflictingBufs conflicting_buffers;
  WaitingInstructions waiting_instructions;
  std::shared_ptr<IdGen<InterconnectConvGroup>> interconnect_group_id_gen;
  std::map<instructions::InstrId, InterconnectGroupId> interconnect_group_of;
  std::map<InterconnectGroupId, InterconnectConvGroup> interconnect_groups;
  // The groups whose convolutions read each buffer.
  std::map<buffer::XBuf, std::set<InterconnectGroupId>> interconnect_groups_of_buffer;

 private:
  void FormGroups(const std::vector<instructions::InstrId>& convs, instructions::InterconnectType type,
                  const Unit& unit, int32_t k, const Code& code);
};

// Whether a convolution is small-channel, dilated or transposed; false for
// every other kind. Such super convolutions are never spread.
bool IsSmallChannel(const instructions::VirtualInstruction& instruction);
bool IsDilation(const instructions::VirtualInstruction& instruction);
bool IsTransposed(const instructions::VirtualInstruction& instruction);

}  // namespace ruvo::compile::schedule

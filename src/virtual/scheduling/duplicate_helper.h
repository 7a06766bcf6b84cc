#pragma once
// The bank questions about buffer duplicates of one scheduled partition, and
// banks for all duplicate instances after a schedule. Two instances of one
// memory whose live ranges in the last schedule overlap must not share a
// bank; colouring the whole schedule at once may need more banks than the
// memory has, so time is cut into windows coloured one after the other, the
// width halved until every window can be coloured.
//
// Reads the partition's state through references and changes nothing.

#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/span_table.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

// The kinds that write every duplicate of their destination: LoadWeight,
// LoadTile, ActRegular, ActResidual, Upsampling and RunMaxPool.
bool CanWriteDuplicates(const instructions::VirtualInstruction& instruction);

// Which instance of a buffer each instruction used in a list-scheduler run;
// pairs without a chosen duplicate are absent and stand for instance 0.
using InstanceChoices = std::map<std::tuple<instructions::InstrId, buffer::XBuf>, BufInstance>;

// What the helper reads of a partition's last list-scheduler run.
struct ScheduleRun {
  const SpanTable& spans;
  int64_t makespan = 0;
  const InstanceChoices& instance_of;
};

class Partition;

class DuplicateHelper {
 public:
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;

  // On the partition's current solution and latest list-scheduler run
  // (std::logic_error before any). The run's instance choices are made only
  // when AssignBanks asks for them: the bank tests never do.
  explicit DuplicateHelper(const Partition& partition);

  // All five must describe one partition and outlive the helper; ledger is
  // the partition's own (only its incompatible lists are read).
  DuplicateHelper(const Code& code, const Solution& solution, const BufferLedger& ledger,
                  const vyn::Arch& arch, const ScheduleRun& run)
      : code_(code), solution_(solution), ledger_(ledger), arch_(arch), run_(run) {}

  // Lookups of ids the code does not hold throw std::out_of_range; so do
  // buffers without instances_of entry and listed instances without a bank.
  bool CanWriteDuplicates(instructions::InstrId id) const;
  // Some buffer incompatible with buf has an instance in the bank.
  bool isIncompatible(const buffer::XBuf& buf, const Bank& bank) const;
  // Some instance of buf is in the bank.
  bool AnyDuplicateHasSameBank(const buffer::XBuf& buf, const Bank& bank) const;
  // The same over the data and weight buffers read by the convolutions of
  // buf's interconnect groups, or over buf alone when it has none.
  bool AnyDuplicateOfAnyBufHasSameBank(const buffer::XBuf& buf, const Bank& bank) const;

  // Banks for the data and weight instances that overlap another one; a
  // memory whose windows cannot be coloured at any width tried contributes
  // nothing. The run must have a makespan of at least 1 (an internal error).
  std::map<BufInstance, Bank> AssignBanks() const;

 private:
  const Code& code_;
  const Solution& solution_;
  const BufferLedger& ledger_;
  const vyn::Arch& arch_;
  ScheduleRun run_;
  // Set by the partition's constructor: run_.instance_of is then empty and
  // the latest run's choices are asked for on use.
  const Partition* partition_ = nullptr;

  const InstanceChoices& instance_of() const;
};

}  // namespace ruvo::compile::schedule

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
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/buffer.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/compute_id.h"
#include "virtual/scheduling/conflicting_bufs.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/instance.h"
#include "virtual/scheduling/interconnect_conv_group.h"
#include "virtual/scheduling/memory.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/scheduling/waiting_instructions.h"
#include "virtual/unit.h"

namespace ruvo::compile::schedule {

using Bank = std::tuple<Memory, int32_t>;

struct Solution {
  // Empty everywhere, without an id generator; the driver sets one before
  // any group is made.
  Solution() { non_conv_unit_of.set_empty_key(instructions::InstrId{0}); }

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
};

}  // namespace ruvo::compile::schedule

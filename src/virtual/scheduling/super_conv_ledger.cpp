/*
 * Groups convolutions and acts in one walk over the code in program order. A convolution opens or
 * extends the super convolution of its accumulator's storage and records that id in comp_traits;
 * an act finds its super convolution through the traits of the instruction producing its
 * accumulator, so that producer has to come earlier in the walk. Acts also put their super
 * convolution into the group of an output storage. SuperConvLedger runs the walk once, in its
 * constructor, and its queries then go from instruction to traits to super convolution to group.
 */
#include "virtual/scheduling/super_conv_ledger.h"

#include <algorithm>
#include <map>
#include <variant>

#include "virtual/scheduling/checked_at.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
namespace ins = instructions;

// The accumulator a convolution writes, or an act reads.
buffer::XBuf AccumulatorOf(const ins::VirtualInstruction& instruction) {
  if (const auto* conv = std::get_if<ins::Convolution>(&instruction)) return conv->dest;
  if (const auto* conv = std::get_if<ins::DWConvolution>(&instruction)) return conv->dest;
  if (const auto* act = std::get_if<ins::ActRegular>(&instruction)) return act->i0_buf;
  // Callers pass only convolutions and acts; another kind makes std::get throw
  // std::bad_variant_access.
  return std::get<ins::ActResidual>(instruction).i0_buf;
}

buffer::XBuf ActOutputOf(const ins::VirtualInstruction& instruction) {
  if (const auto* act = std::get_if<ins::ActRegular>(&instruction)) return act->dest;
  return std::get<ins::ActResidual>(instruction).dest;
}

}  // namespace

void PopulateSuperConvs(const ins::CodeEmitter<ins::VirtualInstruction>& code,
                        const BufferLedger& ledger, const DefUseGraph& def_use,
                        IdGen<SuperConv>& super_conv_ids, IdGen<SuperConvGroup>& group_ids,
                        SuperConvTable& super_convs, SuperConvGroupTable& groups,
                        CompTraitsTable& comp_traits) {
  // These maps live for one walk. Their keys are aliases from the ledger, so buffers that share
  // storage meet under one key.
  std::map<buffer::XBuf, SuperConvId> super_conv_of_key;
  std::map<buffer::XBuf, SuperGroupId> group_of_output;
  std::map<SuperConvId, buffer::XBuf> output_of_super_conv;
  for (const InstrId id : code) {
    const auto& instruction = code(id);
    if (schedule::IsConv(instruction)) {
      const buffer::XBuf key = ledger.AliasOf(AccumulatorOf(instruction));
      auto found = super_conv_of_key.find(key);
      if (found == super_conv_of_key.end()) {
        const SuperConvId s = super_conv_ids.Next();
        SuperConv super_conv;
        super_conv.id = s;
        super_conv.kind = std::holds_alternative<ins::Convolution>(instruction)
                              ? Module::CONVOLUTION
                              : Module::DW_CONVOLUTION;
        super_convs.emplace(s, super_conv);
        found = super_conv_of_key.emplace(key, s).first;
      }
      SuperConv& super_conv = super_convs.at(found->second);
      super_conv.convs.push_back(id);
      // Set when a transposed convolution joins a chain that a plain one opened: with plain a,
      // then transposed b, fixed_first becomes a. A chain opened by a transposed convolution keeps
      // 0.
      if (IsTransposed(instruction) && !IsTransposed(code(super_conv.convs.front()))) {
        super_conv.fixed_first = super_conv.convs.front();
      }
      comp_traits[id] = CompTraits{found->second};
    } else if (schedule::IsAct(instruction)) {
      const InstrId producer = def_use.producer.at(AccumulatorOf(instruction));
      const SuperConvId s = CheckedAt(comp_traits, producer).super_conv_id;
      SuperConv& super_conv = super_convs.at(s);
      super_conv.acts.push_back(id);
      comp_traits[id] = CompTraits{s};
      // A super convolution stays in the group its first act opened or joined.
      const auto remembered = output_of_super_conv.find(s);
      // Later acts of the same super convolution reuse the first act's output. If its acts write X
      // and then Y, both count towards the group of X, and the second act opens no group for Y.
      const buffer::XBuf output = remembered != output_of_super_conv.end()
                                      ? remembered->second
                                      : ledger.AliasOf(ActOutputOf(instruction));
      auto group = group_of_output.find(output);
      if (group == group_of_output.end()) {
        const SuperGroupId g = group_ids.Next();
        groups.emplace(g, SuperConvGroup{g, super_conv.kind, {}});
        group = group_of_output.emplace(output, g).first;
      }
      output_of_super_conv.emplace(s, output);
      auto& members = groups.at(group->second).members;
      // A super convolution with several acts gets here once per act but is listed once.
      if (std::find(members.begin(), members.end(), s) == members.end()) members.push_back(s);
      super_conv.group = group->second;
    }
  }
}

SuperConvLedger::SuperConvLedger(const ins::CodeEmitter<ins::VirtualInstruction>& code)
    : code_(&code), def_use_(code) {
  // The table needs its empty key before the first insertion, so this precedes the walk.
  comp_traits_.set_empty_key(InstrId{0});
  PopulateSuperConvs();
}

void SuperConvLedger::PopulateSuperConvs() {
  // The buffer ledger is needed only during the walk; the tables keep ids, not references into it.
  BufferLedger ledger;
  ledger.Populate(*code_);
  schedule::PopulateSuperConvs(*code_, ledger, def_use_, super_conv_id_gen_,
                               super_conv_group_id_gen_, super_conv_, super_conv_groups_,
                               comp_traits_);
}

const SuperConv& SuperConvLedger::SuperConvOf(InstrId id) const {
  return super_conv_.at(CheckedAt(comp_traits_, id).super_conv_id);
}

std::vector<SuperConvId> SuperConvLedger::SuperConvGroupOf(InstrId id) const {
  // A super convolution that no act reads is still looked up here, under group 0.
  const SuperConvGroup& group = super_conv_groups_.at(SuperConvOf(id).group);
  // The result is dropped: at is called so that a member without an entry throws instead of being
  // returned.
  for (const SuperConvId member : group.members) super_conv_.at(member);
  return group.members;
}

}  // namespace ruvo::compile::schedule

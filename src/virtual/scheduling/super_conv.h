#pragma once
// A super convolution: the convolutions that accumulate into one result, with
// the act instructions that read it, and the groups of them that write one
// output. The scheduler keeps both by id.

#include <unordered_map>
#include <vector>

#include "virtual/code/id_gen.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/compute_id.h"

namespace ruvo::compile::schedule {

struct SuperConv;
using SuperConvId = IdGen<SuperConv>::Id;

struct SuperConv {
  SuperConvId id = 0;
  Module kind = Module::CONVOLUTION;  // or DW_CONVOLUTION
  std::vector<instructions::InstrId> convs;  // program order
  std::vector<instructions::InstrId> acts;   // program order
  SuperGroupId group = 0;  // 0 until the super convolution joins a group
  // The zeros a transposed tile's gaps start from: the only convolution whose
  // place in the chain matters, kept first. 0 when every order adds up alike.
  instructions::InstrId fixed_first{0};
};

using SuperConvTable = std::unordered_map<SuperConvId, SuperConv>;

// Super convolutions whose acts write one output buffer; the compute order
// places a group as one element.
struct SuperConvGroup {
  SuperGroupId id = 0;
  Module kind = Module::CONVOLUTION;  // of the super convolution that opened it
  std::vector<SuperConvId> members;   // in order of joining
};

using SuperConvGroupTable = std::unordered_map<SuperGroupId, SuperConvGroup>;

}  // namespace ruvo::compile::schedule

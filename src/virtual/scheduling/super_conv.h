#pragma once
// A super convolution: the convolutions that accumulate into one result, with
// the act instructions that read it. The scheduler keeps them by id.

#include <unordered_map>
#include <vector>

#include "virtual/instr_id.h"
#include "virtual/scheduling/compute_id.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/unit.h"

namespace ruvo::compile::schedule {

struct SuperConv;
using SuperConvId = IdGen<SuperConv>::Id;

struct SuperConv {
  SuperConvId id = 0;
  Module kind = Module::CONVOLUTION;  // or DW_CONVOLUTION
  std::vector<instructions::InstrId> convs;  // program order
  std::vector<instructions::InstrId> acts;   // program order
  SuperGroupId group = 0;  // 0 until the super convolution joins a group
};

using SuperConvTable = std::unordered_map<SuperConvId, SuperConv>;

}  // namespace ruvo::compile::schedule

#pragma once
// What the scheduler records per compute instruction: the super convolution a
// convolution or act belongs to.

#include <sparsehash/dense_hash_map>

#include "virtual/code/instr_id.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::schedule {

struct CompTraits {
  SuperConvId super_conv_id = 0;
};

// Empty key InstrId 0, which no instruction bears.
using CompTraitsTable = google::dense_hash_map<instructions::InstrId, CompTraits>;

}  // namespace ruvo::compile::schedule

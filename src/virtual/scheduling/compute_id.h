#pragma once
// The id of one element of a compute order: a single instruction or a whole
// group of super convolutions. Ordered by alternative, then by value.

#include <variant>

#include "virtual/code/id_gen.h"
#include "virtual/code/instr_id.h"

namespace ruvo::compile::schedule {

struct SuperConvGroup;
using SuperGroupId = IdGen<SuperConvGroup>::Id;

using AnyId = std::variant<instructions::InstrId, SuperGroupId>;

}  // namespace ruvo::compile::schedule

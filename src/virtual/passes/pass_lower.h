#pragma once
// Lowering of scheduled, allocated virtual code into the setup-and-run set:
// every act and upsampling instruction becomes the setups of its stages and
// one run, spills and fills become ordinary stores and loads to the spill
// area, and everything else is kept as it is.

#include <map>

#include "virtual/code/buffer.h"
#include "virtual/code/instructions.h"
#include "virtual/code/unit.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {

struct LoweredCode {
  instructions::CodeEmitter<instructions::LoweredInstruction> code;  // shares the generator
  std::map<instructions::InstrId, Unit> units;  // of every lowered instruction
};

// Created instructions take new ids from the code's generator and the unit
// and batch of their source. spill_offsets are byte addresses from the spill
// base. Throws std::out_of_range "map::at" for an instruction without a unit
// or a spill buffer without an offset; a placeholder left in the code is
// an internal error.
LoweredCode PassLower(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                      const std::map<buffer::Buffer<buffer::SPILL>, int32_t>& spill_offsets,
                      const std::map<instructions::InstrId, Unit>& units, const vyn::Arch& arch);

}  // namespace ruvo::compile

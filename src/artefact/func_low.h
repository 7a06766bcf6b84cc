#pragma once
// The accelerator compile's product for one function: its sub-functions in
// subgraph order, its pass-through outputs and its packed parameters.

#include <cstdint>
#include <map>
#include <vector>

#include "artefact/io_area.h"
#include "artefact/sync_instruction.h"
#include "virtual/code/buffer.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/physical_buffer.h"

namespace ruvo::compile {

// One scheduled subgraph.
struct SubFuncLow {
  int32_t index = 0;  // position among the function's fused subgraphs
  std::vector<sync::SyncInstruction> code;  // in emission order
  std::map<buffer::XBuf, PhysicalBuffer> buffers;
  SubGraphIoArea io_area;
  int32_t spill_size = 0;  // bytes from the spill base
  std::map<instructions::InstrId, Unit> units;  // of every lowered instruction
};

struct FuncLow {
  std::vector<uint8_t> params;
  std::vector<SubFuncLow> subfunctions;  // ascending index
  std::vector<Identity> identities;
};

}  // namespace ruvo::compile

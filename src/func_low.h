#pragma once
// The accelerator compile's product for one function: its sub-functions in
// subgraph order, its pass-through outputs and its packed parameters.

#include <cstdint>
#include <vector>

#include "io_area.h"

namespace ruvo::compile {

// One scheduled subgraph.
struct SubFuncLow {
  int32_t index = 0;  // position among the function's fused subgraphs
  SubGraphIoArea io_area;
  int32_t spill_size = 0;
};

struct FuncLow {
  std::vector<uint8_t> params;
  std::vector<SubFuncLow> subfunctions;  // ascending index
  std::vector<Identity> identities;
};

}  // namespace ruvo::compile

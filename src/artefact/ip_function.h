#pragma once
// The compiled function of an "IP" or "VerilatorSimulator" artefact: one
// program image per scheduled subgraph with its external-memory areas, the
// packed parameters and the pass-through outputs.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/types.h"

namespace ruvo::vyn {

// The first five members of a compile-side area plus its shape's dims.
struct IoArea {
  bool internal = false;
  bool channel_padded = false;
  int32_t idx = 0;
  int32_t offset = 0;
  int32_t size = 0;
  std::vector<int32_t> dims;

  bool operator==(const IoArea&) const = default;
};

struct Function {
  struct SubFunction {
    std::vector<uint8_t> image;  // per-unit instruction streams behind their header
    std::vector<IoArea> inputs;
    std::vector<IoArea> outputs;
    int32_t spill_size = 0;

    bool operator==(const SubFunction&) const = default;
  };

  struct Identity {
    int32_t source = 0;
    int32_t destination = 0;
    int32_t bytes = 0;

    bool operator==(const Identity&) const = default;
  };

  std::vector<SubFunction> subfunctions;
  std::vector<uint8_t> params;
  std::vector<Identity> identities;

  bool operator==(const Function&) const = default;
};

NOP_EXTERNAL_STRUCTURE(IoArea, internal, channel_padded, idx, offset, size, dims);
NOP_EXTERNAL_STRUCTURE(Function::SubFunction, image, inputs, outputs, spill_size);
NOP_EXTERNAL_STRUCTURE(Function::Identity, source, destination, bytes);
NOP_EXTERNAL_STRUCTURE(Function, subfunctions, params, identities);

}  // namespace ruvo::vyn

namespace ruvo::execute {

// Quantisation parameters of the functions' areas, by (function name, idx).
using AreaQuantizationMap =
    std::map<std::pair<std::string, int32_t>, std::vector<ir::QuantizationParameter>>;

// What ForIP reads from a program-image artefact.
struct IpModule {
  std::string arch;
  std::map<std::string, vyn::Function> functions;
  AreaQuantizationMap area_qtz_info;
  int32_t batch_cutting_factor = 0;
};

}  // namespace ruvo::execute

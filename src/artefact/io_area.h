#pragma once
// Where a subgraph's input and output tensors lie in external data memory,
// and the model outputs that are plain copies of model inputs.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ir/types.h"

namespace ruvo::compile {

struct IoArea {
  bool internal = false;        // neither a model input nor a model output
  bool channel_padded = false;  // size counts channels rounded up to the lane count
  int32_t idx = 0;              // position in the caller's buffer list; 0 when internal
  int32_t offset = 0;
  int32_t size = 0;
  ir::Shape shape;
  std::vector<ir::QuantizationParameter> qtz_info;

  bool operator==(const IoArea&) const = default;
};

struct SubGraphIoArea {
  std::vector<IoArea> inputs;
  std::vector<IoArea> outputs;
  std::map<std::string, int32_t> offset;
  std::map<std::string, int32_t> output_offset;
  std::map<std::string, ir::Shape> input_shapes;
  std::map<std::string, ir::Shape> output_shapes;

  bool operator==(const SubGraphIoArea&) const = default;
};

// A model output copied from a model input: buffer indices and byte count.
struct Identity {
  int32_t source = 0;
  int32_t destination = 0;
  int32_t bytes = 0;

  bool operator==(const Identity&) const = default;
};

// "[{key, value}<sep>...]" in key order.
std::string PrintMap(const std::map<std::string, int32_t>& map, char separator);
// "[QParam{scale,zero_point}<sep>...]".
std::string PrintVec(const std::vector<ir::QuantizationParameter>& params, char separator);
// "[<area><sep>...]", each area as its printer writes it.
std::string PrintVec(const std::vector<IoArea>& areas, char separator);

std::ostream& operator<<(std::ostream& os, const IoArea& area);
std::ostream& operator<<(std::ostream& os, const SubGraphIoArea& area);

}  // namespace ruvo::compile

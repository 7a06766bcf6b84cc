#pragma once
// The IR rewrites of a quantized module, in one list for both roads that run
// them: the accelerator compile, and the "InterpreterHw" target, which
// computes as the accelerator does without its layout changes (no batch
// limiting, add replacement, channel padding, bias update or parameters).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "ir/graph.h"
#include "virtual/params/small_channel_selection.h"
#include "virtual/params/subgraph_parameters.h"
#include "virtual/passes/pass_preserve_input_order.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {

class CCfg;

enum class Road : uint8_t { kAccelerator = 1, kInterpreterHw = 2 };

// What the passes read, and what the parameter pass leaves for the cutting
// and the subgraph compiler.
struct PassContext {
  const vyn::Arch& arch;
  const InputOrder& input_order;
  // The accelerator road only.
  const CCfg* config = nullptr;
  // The "InterpreterHw" road only.
  const ir::QuantizationMap* quantization = nullptr;
  SmallChannelSet small_channels{};
  std::map<std::string, SubGraphParameters> parameters{};
};

struct NamedPass {
  std::string_view name;
  // Bits of Road.
  uint8_t roads;
  ir::InternalModule (*run)(ir::InternalModule, PassContext&);
};

// Every pass, in the order the roads run them.
std::span<const NamedPass> PassList();

// Runs the road's passes in order, each on the result of the one before.
// With dump, writes the module to standard output after each pass, headed
// by the pass's place and name.
ir::InternalModule RunPassList(ir::InternalModule mod, Road road, PassContext& context, bool dump);

}  // namespace ruvo::compile

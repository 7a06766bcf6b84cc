#pragma once
// The compiled function of a "Simulator" artefact, as stored (unencoded
// instruction records per unit, with their debug locations) and as rebuilt
// for the cycle simulator.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nop/types/variant.h>

#include "artefact/io_area.h"
#include "ir/types.h"
#include "vyn/sim_instruction.h"

namespace ruvo::compile {

namespace detail {
template <class StdVariant>
struct NopVariantOf;
template <class... Records>
struct NopVariantOf<std::variant<Records...>> {
  using type = nop::Variant<Records...>;
};
}  // namespace detail

// The 24 records in the simulator's alternative order: vyn 0-11, olvet1 12-23.
using StoredSimRecord = detail::NopVariantOf<sim::SimRecord>::type;

struct SerDesInstruction {
  StoredSimRecord instruction;
  debug::Location location;
};

struct SimulatorFunctionSerDes {
  struct SubFunction {
    std::map<vyn::Unit, std::vector<SerDesInstruction>> code;  // issue order per unit
    SubGraphIoArea io_area;
    int32_t spill_size = 0;
  };

  std::vector<SubFunction> subfunctions;
  std::vector<uint8_t> params;
  std::vector<Identity> identities;
};

}  // namespace ruvo::compile

namespace ruvo::sim {

struct SimIoArea {
  bool internal = false;
  int32_t idx = 0;
  int32_t offset = 0;
  std::vector<int32_t> dims;
  std::vector<ir::QuantizationParameter> qtz_info;
};

struct Function {
  struct SubFunction {
    std::map<vyn::Unit, std::vector<SimInstruction>> code;
    std::vector<SimIoArea> inputs;
    std::vector<SimIoArea> outputs;
    int32_t spill_size = 0;
  };

  struct Identity {
    int32_t source = 0;
    int32_t destination = 0;
    int32_t bytes = 0;
  };

  std::vector<SubFunction> subfunctions;
  std::vector<uint8_t> params;
  std::vector<Identity> identities;
};

}  // namespace ruvo::sim

namespace ruvo::execute {

// What ForSim reads from a simulator artefact.
struct SimModule {
  std::string arch;
  std::map<std::string, sim::Function> functions;
  int32_t sim_freq_mhz = 0;
  int32_t batch_cutting_factor = 0;
};

}  // namespace ruvo::execute

#include "hv_pass_to_ip.h"

#include <stdexcept>

#include "artefact_stream.h"
#include "ccfg_enums.h"
#include "ir/stored_types.h"
#include "stored_io_area.h"
#include "stored_sim_function.h"

namespace ruvo::compile {
namespace {

void RequireTarget(bool holds, const char* condition) {
  if (!holds) throw std::runtime_error(std::string("Check failed: ") + condition + " ");
}

std::string ReadArch(ArtefactReader& reader) {
  auto arch = reader.Read<std::string>();
  RequireTarget(!arch.empty(), "!arch.empty()");
  return arch;
}

std::vector<sim::SimIoArea> ToSimAreas(const std::vector<IoArea>& areas) {
  std::vector<sim::SimIoArea> result;
  result.reserve(areas.size());
  for (const auto& a : areas) result.push_back({a.internal, a.idx, a.offset, a.shape.shape, a.qtz_info});
  return result;
}

sim::SimRecord ToSimRecord(const StoredSimRecord& stored) {
  return stored.Visit([](const auto& record) -> sim::SimRecord {
    using T = std::decay_t<decltype(record)>;
    if constexpr (std::is_same_v<T, nop::EmptyVariant>) {
      throw std::runtime_error("Found empty variant!");
    } else {
      return sim::SimRecord{std::in_place_type<T>, record};
    }
  });
}

sim::Function ToSimFunction(const SimulatorFunctionSerDes& stored) {
  sim::Function function;
  function.params = stored.params;
  for (const auto& sub : stored.subfunctions) {
    sim::Function::SubFunction& rebuilt = function.subfunctions.emplace_back();
    rebuilt.inputs = ToSimAreas(sub.io_area.inputs);
    rebuilt.outputs = ToSimAreas(sub.io_area.outputs);
    for (const auto& [unit, instructions] : sub.code) {
      for (const auto& instruction : instructions) {
        rebuilt.code[unit].push_back({ToSimRecord(instruction.instruction), instruction.location});
      }
    }
    rebuilt.spill_size = sub.spill_size;
  }
  for (const auto& id : stored.identities) {
    function.identities.push_back({id.source, id.destination, id.bytes});
  }
  return function;
}

}  // namespace

std::vector<uint8_t> ToEmpty(const std::map<std::string, FuncLow>& functions) {
  if (functions.empty()) throw std::invalid_argument("Cannot pack an empty module");
  const auto& [name, function] = *functions.begin();
  if (function.identities.size() != 1) {
    throw std::invalid_argument("Function '" + name + "' has no accelerator code and " +
                                std::to_string(function.identities.size()) +
                                " pass-through outputs; the empty artefact holds exactly one");
  }
  return ArtefactWriter{}.Write(ExecutionTarget::Empty).Write(function.identities.front()).Take();
}

Identity ForEmpty(const std::vector<uint8_t>& artefact) {
  ArtefactReader reader(artefact);
  RequireTarget(reader.Read<ExecutionTarget>() == ExecutionTarget::Empty,
                "target == ExecutionTarget::Empty");
  return reader.Read<Identity>();
}

execute::IpModule ForIP(const std::vector<uint8_t>& artefact) {
  ArtefactReader reader(artefact);
  const auto target = reader.Read<ExecutionTarget>();
  RequireTarget(target == ExecutionTarget::IP || target == ExecutionTarget::VerilatorSimulator,
                "target == ExecutionTarget::IP || target == ExecutionTarget::VerilatorSimulator");
  if (target == ExecutionTarget::VerilatorSimulator) {
    reader.Read<int32_t>();  // simulation model and clock: the executor reads them itself
    reader.Read<int32_t>();
  }
  execute::IpModule module;
  module.batch_cutting_factor = static_cast<int32_t>(reader.Read<int64_t>());
  module.arch = ReadArch(reader);
  module.functions = reader.Read<std::map<std::string, vyn::Function>>();
  module.area_qtz_info = reader.Read<execute::AreaQuantizationMap>("Error: Deserializerion: ");
  return module;
}

execute::SimModule ForSim(const std::vector<uint8_t>& artefact) {
  ArtefactReader reader(artefact);
  RequireTarget(reader.Read<ExecutionTarget>() == ExecutionTarget::Simulator,
                "target == ExecutionTarget::Simulator");
  execute::SimModule module;
  module.sim_freq_mhz = reader.Read<int32_t>();
  module.batch_cutting_factor = reader.Read<int32_t>();
  module.arch = ReadArch(reader);
  for (const auto& [name, stored] : reader.Read<std::map<std::string, SimulatorFunctionSerDes>>()) {
    module.functions.emplace(name, ToSimFunction(stored));
  }
  return module;
}

}  // namespace ruvo::compile

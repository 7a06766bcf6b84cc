/*
 * Serialises lowered functions into one of three artefact forms and rebuilds the executors'
 * modules from those bytes. A form is a plain sequence of fields led by its target, so a writer
 * and its reader must agree on the order: ToIP with ForIP, ToSim with ForSim, ToEmpty with
 * ForEmpty. The program-image form stores encoded images and keeps quantisation in a separate map,
 * while the simulator form stores instruction records that ForSim converts one by one.
 */
#include "hv_pass_to_ip.h"

#include <stdexcept>

#include "artefact/artefact_stream.h"
#include "config/ccfg.h"
#include "code_emit/ip_translator.h"
#include "code_emit/ip_translator_olvet1.h"
#include "config/ccfg_enums.h"
#include "ir/stored_types.h"
#include "artefact/stored_io_area.h"
#include "artefact/stored_sim_function.h"

namespace ruvo::compile {
namespace {

// Reports bad artefact content as std::runtime_error, where RequireFunctions reports a bad
// argument as std::invalid_argument.
void RequireTarget(bool holds, const char* condition) {
  if (!holds) throw std::runtime_error(std::string("Check failed: ") + condition + " ");
}

std::string ReadArch(ArtefactReader& reader) {
  auto arch = reader.Read<std::string>();
  RequireTarget(!arch.empty(), "!arch.empty()");
  return arch;
}

// Carries the quantisation inside each area, unlike ToIpArea, and drops channel_padded and size.
std::vector<sim::SimIoArea> ToSimAreas(const std::vector<IoArea>& areas) {
  std::vector<sim::SimIoArea> result;
  result.reserve(areas.size());
  for (const auto& a : areas) result.push_back({a.internal, a.idx, a.offset, a.shape.shape, a.qtz_info});
  return result;
}

// Moves a record from the serialisable variant to the simulator's own variant by visiting
// whichever alternative is held.
sim::SimRecord ToSimRecord(const StoredSimRecord& stored) {
  return stored.Visit([](const auto& record) -> sim::SimRecord {
    using T = std::decay_t<decltype(record)>;
    if constexpr (std::is_same_v<T, nop::EmptyVariant>) {
      throw std::runtime_error("Found empty variant!");
    } else {
      // Naming the type picks exactly the same alternative; a converting construction could settle
      // on another one.
      return sim::SimRecord{std::in_place_type<T>, record};
    }
  });
}

sim::Function ToSimFunction(const SimulatorFunctionSerDes& stored) {
  sim::Function function;
  function.params = stored.params;
  for (const auto& sub : stored.subfunctions) {
    // The reference stays valid for the whole round, since subfunctions grows again only in the
    // next one.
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

// Leaves out qtz_info, which ToIP gathers in its own map keyed by function name and area index.
vyn::IoArea ToIpArea(const IoArea& a) {
  return {a.internal, a.channel_padded, a.idx, a.offset, a.size, a.shape.shape};
}

vyn::Arch ParsedArch(const std::string& text) { return vyn::Arch::FromString(text).value(); }

// The writers call this first; ToEmpty in particular dereferences begin(), which an empty map does
// not allow.
void RequireFunctions(const std::map<std::string, FuncLow>& functions) {
  if (functions.empty()) throw std::invalid_argument("Cannot pack an empty module");
}

}  // namespace

// Field order: target, then for VerilatorSimulator the model and clock, then batch cutting factor,
// architecture text, functions and quantisation map. ForIP reads in this order, so a change here
// needs the same change there and in CreateExecutor.
std::vector<uint8_t> ToIP(const std::string& arch_text,
                          const std::map<std::string, FuncLow>& functions, const CCfg& config) {
  RequireFunctions(functions);
  const ExecutionTarget target = config.target;
  if (target != ExecutionTarget::IP && target != ExecutionTarget::VerilatorSimulator) {
    throw std::invalid_argument("Program images are packed for the IP and VerilatorSimulator "
                                "targets only");
  }
  ArtefactWriter writer;
  writer.Write(target);
  if (target == ExecutionTarget::VerilatorSimulator) {
    writer.Write(static_cast<int32_t>(static_cast<VerilatorSimulationArch>(config.verilator_sim_arch)))
        .Write(static_cast<int32_t>(config.sim_freq_mhz));
  }
  writer.Write(static_cast<int32_t>(config.batch_cutting_factor)).Write(arch_text);
  const vyn::Arch arch = ParsedArch(arch_text);
  // One architecture serves the whole artefact, so the encoder is chosen once for every
  // sub-function.
  const bool olvet1 = IsOlvet1(arch);
  std::map<std::string, vyn::Function> packed;
  execute::AreaQuantizationMap qtz;
  for (const auto& [name, function] : functions) {
    vyn::Function& out = packed[name];
    out.params = function.params;
    for (const auto& sub : function.subfunctions) {
      vyn::Function::SubFunction& image = out.subfunctions.emplace_back();
      for (const auto& a : sub.io_area.inputs) {
        // emplace keeps the first entry for a key. When two sub-functions both read external area
        // 0 of a function, the first one's parameters stay and the second insertion does nothing.
        if (!a.internal) qtz.emplace(std::make_pair(name, a.idx), a.qtz_info);
        image.inputs.push_back(ToIpArea(a));
      }
      for (const auto& a : sub.io_area.outputs) {
        if (!a.internal) qtz.emplace(std::make_pair(name, a.idx), a.qtz_info);
        image.outputs.push_back(ToIpArea(a));
      }
      image.spill_size = sub.spill_size;
      image.image = olvet1 ? EncodeIpOlvet1(arch, sub.code, sub.buffers, sub.units)
                           : EncodeIp(arch, sub.code, sub.buffers, sub.units);
    }
    for (const auto& id : function.identities) {
      out.identities.push_back({id.source, id.destination, id.bytes});
    }
  }
  return writer.Write(packed).Write(qtz).Take();
}

// Field order: target, clock, batch cutting factor, architecture text, functions. The configured
// target is not consulted; the Simulator target is always written.
std::vector<uint8_t> ToSim(const std::string& arch_text,
                           const std::map<std::string, FuncLow>& functions, const CCfg& config) {
  RequireFunctions(functions);
  ArtefactWriter writer;
  writer.Write(ExecutionTarget::Simulator)
      .Write(static_cast<int32_t>(config.sim_freq_mhz))
      .Write(static_cast<int32_t>(config.batch_cutting_factor))
      .Write(arch_text);
  std::map<std::string, SimulatorFunctionSerDes> packed;
  for (const auto& [name, function] : functions) {
    SimulatorFunctionSerDes& out = packed[name];
    out.params = function.params;
    for (const auto& sub : function.subfunctions) {
      // The areas and spill size are copied here, and the encoder chosen below receives the same
      // object to add the code.
      SimulatorFunctionSerDes::SubFunction& stored = out.subfunctions.emplace_back();
      stored.io_area = sub.io_area;
      stored.spill_size = sub.spill_size;
      const vyn::Arch arch = ParsedArch(arch_text);
      if (IsOlvet1(arch)) {
        EncodeSimOlvet1(stored, arch, sub.code, sub.buffers, sub.units);
      } else {
        EncodeSim(stored, arch, sub.code, sub.buffers, sub.units);
      }
    }
    out.identities = function.identities;
  }
  return writer.Write(packed).Take();
}

std::vector<uint8_t> ToEmpty(const std::map<std::string, FuncLow>& functions) {
  RequireFunctions(functions);
  // The map is ordered by name, so the first function is the one with the smallest name, not the
  // first one compiled.
  const auto& [name, function] = *functions.begin();
  // The form has room for a single Identity, so both zero and two or more are refused here instead
  // of being cut down to one.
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

// Accepts both program-image targets, because CreateExecutor uses it to check an IP artefact as
// well as to load a VerilatorSimulator one.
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
  // The quantisation map follows the functions in the stream, so these two reads cannot be
  // swapped.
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
    // Conversion happens while loading, so an instruction without a record fails here and not
    // during a simulation.
    module.functions.emplace(name, ToSimFunction(stored));
  }
  return module;
}

}  // namespace ruvo::compile

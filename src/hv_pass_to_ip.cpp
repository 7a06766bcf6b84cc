#include "hv_pass_to_ip.h"

#include <stdexcept>

#include "artefact_stream.h"
#include "ccfg_enums.h"
#include "ir/stored_types.h"
#include "stored_io_area.h"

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

}  // namespace ruvo::compile

#pragma once
// Packing the accelerator compile's functions into artefacts, and reading
// the artefact forms back into what the executors hold.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "artefact/func_low.h"
#include "artefact/io_area.h"
#include "artefact/ip_function.h"
#include "artefact/sim_function.h"

namespace ruvo::compile {

class CCfg;

// The empty form: target 4 and the first function's one pass-through output.
// Throws std::invalid_argument for an empty map, a first function without a
// pass-through output, or one with more than one (a second would be lost).
std::vector<uint8_t> ToEmpty(const std::map<std::string, FuncLow>& functions);

// The program-image form of the configured target ("IP" or
// "VerilatorSimulator", which no other target's reader takes) and the
// simulator form. Both throw std::invalid_argument for an empty map, and
// std::bad_optional_access for an architecture text that does not parse;
// ToIP also for another target. Failures of the translators and encoders
// pass through. Internal areas carry no quantisation entry: their idx 0
// would shadow model input 0.
std::vector<uint8_t> ToIP(const std::string& arch_text, const std::map<std::string, FuncLow>& functions,
                          const CCfg& config);
std::vector<uint8_t> ToSim(const std::string& arch_text,
                           const std::map<std::string, FuncLow>& functions, const CCfg& config);

// Readers of the three accelerator forms. Each reads from the first byte and
// throws std::runtime_error with the deserialisation message for bytes that
// do not read, and a "Check failed: ..." message for a wrong target or an
// empty architecture text; trailing bytes are ignored.
Identity ForEmpty(const std::vector<uint8_t>& artefact);
execute::IpModule ForIP(const std::vector<uint8_t>& artefact);
// Also refuses an instruction that holds no record ("Found empty variant!").
execute::SimModule ForSim(const std::vector<uint8_t>& artefact);

}  // namespace ruvo::compile

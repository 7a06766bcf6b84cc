#pragma once
// Compile entry points: a host's IR module, an architecture text and a
// compiler configuration text in, the compiled artefact bytes out.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/ir.h"

namespace ruvo {

// Sets up logging once per process: GLOG_log_dir when set, messages to the
// log files and standard error, program name "ruvo-vyn".
void InitLoggingConfig();

// Set once logging is set up.
extern bool ruvo_logging_init_;

}  // namespace ruvo

namespace ruvo::compile {

// Throws std::runtime_error for a configuration or architecture text that does
// not parse, std::invalid_argument for an empty module, and what the passes
// throw for a model they refuse.
std::vector<uint8_t> Compile(const ir::Module& mod, std::string arch, std::string config);

// The quantisation map of the module's single function.
ir::QuantizationMap GetQuantizationInfo(const ir::Module& mod);

}  // namespace ruvo::compile

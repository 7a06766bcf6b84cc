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
// not parse, std::invalid_argument for a module without exactly one function,
// and what the passes throw for a model they refuse. The interpreter-side
// targets refuse, with std::invalid_argument, a model whose artefact
// CreateExecutor or CreateQuantizer would refuse (a QuantizedTransConv2d on
// the olvet1 preset among them) or that a quantizer could not quantize.
std::vector<uint8_t> Compile(const ir::Module& mod, std::string arch, std::string config);

// The quantisation map of the module's single function; std::invalid_argument
// for another function count.
ir::QuantizationMap GetQuantizationInfo(const ir::Module& mod);

}  // namespace ruvo::compile

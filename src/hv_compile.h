#pragma once
// Compile entry points: a host's IR module, an architecture text and a
// compiler configuration text in, the compiled artefact bytes out.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "artefact/func_low.h"
#include "ir/ir.h"
#include "virtual/code/code.h"
#include "virtual/code/instructions.h"

namespace ruvo {

// Sets up logging once per process: GLOG_log_dir when set, messages to the
// log files and standard error, program name "ruvo-vyn".
void InitLoggingConfig();

// Set once logging is set up.
extern bool ruvo_logging_init_;

}  // namespace ruvo

namespace ruvo::compile {

// Throws std::runtime_error for a configuration or architecture text that does
// not parse, std::invalid_argument for a module without exactly one function
// and ("Check failed: num_inputs > 0 ...") for a graph without a model input,
// which no executor could run,
// and what the passes throw for a model they refuse. The interpreter-side
// targets refuse, with std::invalid_argument, a model whose artefact
// CreateExecutor or CreateQuantizer would refuse (a QuantizedTransConv2d on
// the olvet1 preset among them) or that a quantizer could not quantize. The
// accelerator targets fail as CompileToLow and CompileToBytestream do.
std::vector<uint8_t> Compile(const ir::Module& mod, std::string arch, std::string config);

// The accelerator road up to the lowered functions: std::runtime_error
// "Wrong compiler config '...'" or "Wrong arch config '...'" for a text that
// does not parse, std::invalid_argument "Check failed: !interpreter " for an
// interpreter target, and what validation and InternalCompile throw.
std::map<std::string, FuncLow> CompileToLow(const ir::Module& mod, const std::string& arch,
                                            const std::string& config);

// Packs what CompileToLow returned: the "Empty" artefact when the first
// function has no sub-function, else the configured target's. Throws
// std::runtime_error for a configuration that does not parse and
// std::invalid_argument for an empty map; the packers' refusals pass on.
std::vector<uint8_t> CompileToBytestream(const std::map<std::string, FuncLow>& functions,
                                         const std::string& arch, const std::string& config);

// Writes the code to hv_vir_dump/<name>_<index>.hv_vir under the working
// directory, the name made safe for a file name. Throws what creating the
// directory or writing the file throws.
void DumpSubFunction(const std::string& name, int index,
                     const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

// The schedule of one subgraph drawn for people: the model cut as a compile
// for an accelerator target cuts it, subgraph `index` scheduled as its
// compile task schedules it, and written as path + ".html" with its Paraver
// trace beside it (path + ".schedule.trace.prv" and ".trace.row"). Refuses
// texts and models as CompileToLow does; std::out_of_range for an index
// past the subgraphs; false, with a warning, when a file cannot be written.
bool WriteSchedulePageOf(const ir::Module& mod, const std::string& arch, const std::string& config, int index,
                         const std::string& path);

// Kept for hosts that call it: writes nothing.
void DumpCodeFunction(const std::string& name, const std::string& path, int index,
                      const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

// The quantisation map of the module's single function; std::invalid_argument
// for another function count.
ir::QuantizationMap GetQuantizationInfo(const ir::Module& mod);

}  // namespace ruvo::compile

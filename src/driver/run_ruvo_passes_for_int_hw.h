#pragma once
// The rewrites that make a quantized module compute as the accelerator does,
// for the "InterpreterHw" target: the act-layer fusions without the
// accelerator's layout changes (no batch limiting, add replacement, channel
// padding, bias update or parameter computation).

#include "ir/graph.h"
#include "virtual/passes/pass_preserve_input_order.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

ir::InternalModule RunRuvoPassesForIntHw(const ir::InternalModule& mod, const vyn::Arch& arch,
                                         const InputOrder& input_order,
                                         const ir::QuantizationMap& qtz_info);

// The same, writing the module after each pass to standard output with dump
// (the compile's dump_ir).
ir::InternalModule RunRuvoPassesForIntHw(const ir::InternalModule& mod, const vyn::Arch& arch,
                                         const InputOrder& input_order,
                                         const ir::QuantizationMap& qtz_info, bool dump);

}  // namespace ruvo::compile

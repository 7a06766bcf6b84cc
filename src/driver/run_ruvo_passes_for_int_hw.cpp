/*
 * Runs the shared pass list for the InterpreterHw road on a copy of the caller's module, with a
 * context built for that single run.
 */
#include "driver/run_ruvo_passes_for_int_hw.h"

#include "driver/pass_list.h"

namespace ruvo::compile {

ir::InternalModule RunRuvoPassesForIntHw(const ir::InternalModule& mod, const vyn::Arch& arch,
                                         const InputOrder& input_order,
                                         const ir::QuantizationMap& qtz_info, bool dump) {
  // The context keeps references to both arguments, and its config stays null because no entry of
  // this road reads it.
  PassContext context{arch, input_order};
  context.quantization = &qtz_info;
  return RunPassList(mod, Road::kInterpreterHw, context, dump);
}

ir::InternalModule RunRuvoPassesForIntHw(const ir::InternalModule& mod, const vyn::Arch& arch,
                                         const InputOrder& input_order,
                                         const ir::QuantizationMap& qtz_info) {
  return RunRuvoPassesForIntHw(mod, arch, input_order, qtz_info, false);
}

}  // namespace ruvo::compile

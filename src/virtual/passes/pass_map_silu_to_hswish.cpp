/*
 * Rebuilds each function node by node into a new module and swaps every SiLU at its own position,
 * so the operators stay in their original order.
 */
#include "virtual/passes/pass_map_silu_to_hswish.h"

namespace ruvo::compile {

ir::InternalModule PassMapSiLUToHSwish(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    // The reference is to the graph held by result, so filling it in the loop below needs no
    // write-back.
    auto& mapped = result.AddFunction(name);
    mapped.operators.reserve(graph.operators.size());
    for (const auto& node : graph.operators) {
      const auto* silu = node.get<ir::SiLU>();
      if (silu == nullptr) {
        mapped.operators.push_back(node);
        continue;
      }
      // The sigmoid's own quantisation has no place in a hard-swish.
      mapped.operators.emplace_back(ir::HSwish{silu->input, silu->input_scale,
                                               silu->input_zero_point, silu->output_scale,
                                               silu->output_zero_point, silu->output});
    }
  }
  return result;
}

}  // namespace ruvo::compile

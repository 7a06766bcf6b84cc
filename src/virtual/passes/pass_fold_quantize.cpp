/*
 * Simplifies Requantize nodes in two steps. The first follows a Requantize through its sole
 * readers and writes one node that spans the whole run; the second finds nodes whose input and
 * output parameters agree and lets concatenations read past them. Folding goes first because a
 * fused chain can itself turn out to change nothing: 0.5 to 0.25 and back to 0.5, with equal zero
 * points, becomes a single 0.5 to 0.5 node that pruning can then drop. Both steps look up
 * producers and readers in relations of their own input and write to a new module.
 */
#include "virtual/passes/pass_fold_quantize.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "ir/relations.h"

namespace ruvo::compile {
namespace {

// Scale and zero point of one side of a Requantize, as plain values that can be compared.
struct QuantParam {
  float scale;
  int32_t zero_point;
};

QuantParam ParamOf(const Relations& rel, const ir::Tensor& scale, const ir::Tensor& zero_point) {
  return {GetConstantValue<ir::FloatVecConstant>(rel, scale),
          GetConstantValue<ir::Int32VecConstant>(rel, zero_point)};
}

QuantParam InputParamOf(const Relations& rel, const ir::Requantize& r) {
  return ParamOf(rel, r.input_scale, r.input_zero_point);
}

QuantParam OutputParamOf(const Relations& rel, const ir::Requantize& r) {
  return ParamOf(rel, r.output_scale, r.output_zero_point);
}

// The Requantize that alone reads `r`'s output, if there is one.
const ir::Requantize* SoleRequantizeReader(const Relations& rel, const ir::Requantize& r) {
  const auto& readers = rel.consumers.at(r.output.id);
  // With several readers the intermediate tensor must survive, so the chain ends here. A sole
  // reader of another kind also yields null, through get.
  if (readers.size() != 1) return nullptr;
  return rel.ops.at(readers.front()).get<ir::Requantize>();
}

}  // namespace

ir::InternalModule PassFoldQuantizeChains(const ir::InternalModule& mod) {
  CheckSingleFunction(mod);
  const auto& [name, graph] = *mod.functions.begin();
  const Relations rel(graph);
  ir::InternalModule result;
  auto& folded = result.AddFunction(name);
  folded.operators.reserve(rel.order.size());

  // Output ids of links already absorbed. This relies on rel.order listing a chain's head before
  // its links; a link reached first would start a chain of its own.
  std::set<std::string> visited;
  for (const auto& id : rel.order) {
    const auto& node = rel.ops.at(id);
    const auto* head = node.get<ir::Requantize>();
    if (head == nullptr) {
      folded.operators.push_back(node);
      continue;
    }
    if (visited.count(id) != 0) continue;  // folded into an earlier chain

    // Holds the output parameters of the chain as followed so far, which the next link's input has
    // to match.
    QuantParam running = OutputParamOf(rel, *head);
    const ir::Requantize* last = head;
    // The insert in the condition claims the link as it is reached, so the outer loop skips it
    // later, and an already claimed link ends the walk. For a -> b -> c, starting at a, both b and
    // c are claimed.
    for (const ir::Requantize* link = SoleRequantizeReader(rel, *head);
         link != nullptr && visited.insert(link->output.id).second;
         link = SoleRequantizeReader(rel, *link)) {
      const QuantParam in = InputParamOf(rel, *link);
      const float out_scl = running.scale, in_scl = in.scale;
      // The comparison is exact. The fused node leaves out the intermediate domain, which is valid
      // only if both neighbours describe it with the same numbers.
      RUVO_CHECK_INPUT_OP(out_scl, ==, in_scl, "Mismatch in scale value of requantize chain");
      const int32_t out_zp = running.zero_point, in_zp = in.zero_point;
      RUVO_CHECK_INPUT_OP(out_zp, ==, in_zp, "Mismatch in zero point value of requantize chain");
      last = link;
      running = OutputParamOf(rel, *link);
    }
    // Keeping the last output tensor, id included, means later readers need no change. A
    // Requantize without links takes this path too, with last equal to head, and comes out as it
    // was.
    folded.operators.emplace_back(ir::Requantize{head->input, head->input_scale,
                                                 head->input_zero_point, last->output_scale,
                                                 last->output_zero_point, last->output});
  }
  return result;
}

ir::InternalModule PassPruneNopQuantize(const ir::InternalModule& mod) {
  CheckSingleFunction(mod);
  const auto& [name, graph] = *mod.functions.begin();
  const Relations rel(graph);

  std::map<std::string, std::string> bypass;  // no-op output id -> its input id
  for (const auto& node : graph.operators) {
    const auto* r = node.get<ir::Requantize>();
    if (r == nullptr) continue;
    const QuantParam in = InputParamOf(rel, *r);
    const QuantParam out = OutputParamOf(rel, *r);
    if (in.scale != out.scale || in.zero_point != out.zero_point) continue;
    // Removing it while another kind of node reads it would leave that reader
    // without a producer.
    const auto& readers = rel.consumers.at(r->output.id);
    // The test for emptiness is needed because all_of accepts an empty list. An output read by an
    // OutputNode fails the test as well, so a model output keeps its producer.
    const bool only_concats =
        !readers.empty() && std::all_of(readers.begin(), readers.end(), [&rel](const auto& reader) {
          return rel.ops.at(reader).template is<ir::Concatenate>();
        });
    if (only_concats) bypass.try_emplace(r->output.id, r->input.id);
  }

  std::set<std::string> pruned;
  for (const auto& node : graph.operators) {
    if (const auto* concat = node.get<ir::Concatenate>()) {
      for (const auto& in : concat->inputs) {
        if (bypass.count(in.id) != 0) pruned.insert(in.id);
      }
    }
  }

  // Copied straight into the result: the concatenations then read past
  // the pruned nodes.
  ir::InternalModule result;
  auto& kept = result.AddFunction(name);
  kept.operators.reserve(graph.operators.size());
  for (const auto& node : graph.operators) {
    if (pruned.count(node.Visit(GetTensor{}).id) != 0) continue;
    // The reference is to the copy just stored, so the edits below leave the input module
    // untouched.
    auto* concat = kept.operators.emplace_back(node).get<ir::Concatenate>();
    if (concat == nullptr) continue;
    for (auto& in : concat->inputs) {
      // One lookup is enough: a bypassed node is read by concatenations alone, so it cannot be the
      // input of another bypassed Requantize, and the replacement id is not itself pruned.
      if (const auto it = bypass.find(in.id); it != bypass.end()) in.id = it->second;
    }
  }
  return result;
}

ir::InternalModule PassFoldQuantize(const ir::InternalModule& mod) {
  return PassPruneNopQuantize(PassFoldQuantizeChains(mod));
}

}  // namespace ruvo::compile

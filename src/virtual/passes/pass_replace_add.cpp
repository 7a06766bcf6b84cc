/*
 * Rewrites an addition that feeds a Requantize into a BiasAdd when its right operand is a constant
 * Int32 vector. The pattern matcher finds each pair and hands it to a callback, which supplies the
 * nodes that take the pair's place, using a name table of the function to look up the operand's
 * producer.
 */
#include "virtual/passes/pass_replace_add.h"

#include <map>
#include <utility>

#include "ir/relations.h"
#include "virtual/rewrite/pattern_matching.h"

namespace ruvo::compile {
namespace {

const OpTypePattern kAddBeforeRequantize{{OpId<ir::Requantize>()}, {{{OpId<ir::AddOp>()}, {}}}};

bool ReplaceAdd(const std::map<std::string, const NodeDef*>& nodes, const NodeMatch& match,
                std::vector<NodeDef>* new_nodes) {
  const NodeDef& add_def = match.inputs.front().node;
  const ir::AddOp& add = *add_def.node.get<ir::AddOp>();
  NodeDef requantize_def = match.node;

  // Only the right operand is looked up, so a constant on the left leaves the addition as it is.
  const auto rhs = nodes.find(add.rhs.id);
  if (rhs == nodes.end() || !rhs->second->node.is<ir::Int32VecConstant>()) {
    // Only a constant Int32 operand is a bias; anything else stays an addition.
    new_nodes->push_back(add_def);
    // The matched pair has to be handed back even when unchanged, as the new nodes stand in for
    // both.
    new_nodes->push_back(std::move(requantize_def));
    return true;
  }

  ir::Tensor output = add.output;
  output.id += "_replaced";
  const ir::BiasAdd bias_add{add.lhs, add.rhs, output};
  new_nodes->push_back(
      {output.id, OpId<ir::BiasAdd>(), ir::InternalOperator{bias_add}, {add.lhs.id, add.rhs.id}});

  // The input is named twice, in the operator record and in the node's input list, and both must
  // change together: for an add x, each then says x_replaced.
  requantize_def.node.get<ir::Requantize>()->input = output;
  requantize_def.inputs.front() = output.id;
  new_nodes->push_back(std::move(requantize_def));
  return true;
}

}  // namespace

ir::InternalModule PassReplaceAdd(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    const GraphDef input(Relations{graph});
    std::map<std::string, const NodeDef*> nodes;
    // The table holds pointers to nodes of the input graph, so that graph must stay alive and
    // unmodified while the matcher runs.
    MapNamesToNodes(input, &nodes);
    GraphDef output;
    MatchAndTransform(input, kAddBeforeRequantize,
                      [&nodes](const NodeMatch& match, const NameSet&, const NameSet&,
                               std::vector<NodeDef>* new_nodes) {
                        return ReplaceAdd(nodes, match, new_nodes);
                      },
                      &output);
    result.AddFunction(name).operators = std::move(output).GetInternalGraph().operators;
  }
  return result;
}

}  // namespace ruvo::compile

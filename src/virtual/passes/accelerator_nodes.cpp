/*
 * Walks a graph and refuses the first node whose kind is not on a fixed list of accelerator
 * operators. The test is made per operator type at compile time, and the node's type picks the
 * message.
 */
#include "virtual/passes/accelerator_nodes.h"

#include <type_traits>

#include "ir/ir_check.h"
#include "ir/operator_names.h"
#include "ir/relations.h"
#include "virtual/names/user_names.h"

namespace ruvo::compile {
namespace {

// A closed list: an operator kind added to the graph is refused until it is entered here.
template <typename Op>
constexpr bool kRunsOnAccelerator =
    std::is_same_v<Op, ir::Var> || std::is_same_v<Op, ir::OutputNode> || std::is_same_v<Op, ir::FloatVecConstant> ||
    std::is_same_v<Op, ir::Int32VecConstant> || std::is_same_v<Op, ir::Int8VecConstant> ||
    std::is_same_v<Op, ir::Concatenate> || std::is_same_v<Op, ir::QuantizedConv2d> ||
    std::is_same_v<Op, ir::QuantizedTransConv2d> || std::is_same_v<Op, ir::ActRegular> ||
    std::is_same_v<Op, ir::ActResidual> || std::is_same_v<Op, ir::Upsampling> || std::is_same_v<Op, ir::MaxPool2d>;

void CheckNode(const ir::InternalOperator& node) {
  node.Visit([](const auto& op) {
    using Op = std::decay_t<decltype(op)>;
    // Pad and the empty node are not on the list either, so the last branch would catch them too;
    // they stand first to get a message of their own.
    if constexpr (std::is_same_v<Op, ir::Pad>) {
      RUVO_REFUSE("Pad " << UserName(op.output.id)
                         << " is not folded into its reader: the accelerator pads only inside a quantized "
                            "convolution, with its input zero point, and inside a max pooling, with the type's "
                            "minimum");
    } else if constexpr (std::is_same_v<Op, nop::EmptyVariant>) {
      RUVO_REFUSE("Empty node: the accelerator has no operator for it");
    } else if constexpr (!kRunsOnAccelerator<Op>) {
      RUVO_REFUSE(ir::OperatorName<Op>() << " node " << UserName(GetTensor{}(op).id)
                                         << " has no accelerator operator");
    }
  });
}

}  // namespace

void CheckAcceleratorNodes(const ir::InternalGraph& graph) {
  for (const auto& node : graph.operators) CheckNode(node);
}

}  // namespace ruvo::compile

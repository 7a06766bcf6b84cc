/*
 * Feeds PassValidateInputIr one sound module, which must come back unchanged, and a table of
 * broken ones, which must be refused with a given message. The broken modules cover the function
 * count, inputs without a producer, types that differ between producer and reader, the shapes and
 * types around a concatenation, and sizes that contradict the dims or the constant data. Each case
 * goes through the same loop, which compares message text only.
 */
#include "virtual/passes/pass_validate_input_ir.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalOperator;
using testing::ModuleOf;
using testing::RefusalOf;
using testing::T;

InternalOperator Var(const std::string& id, std::vector<int32_t> dims = {1, 8, 4, 4},
                     DataType type = DataType::Int8) {
  return InternalOperator{ir::Var{T(id, std::move(dims), type)}};
}
InternalOperator Output(std::vector<ir::Tensor> outputs) {
  return InternalOperator{ir::OutputNode{std::move(outputs)}};
}
// The axis is fixed at 1, the channel dimension, which is the one the depth check adds up.
InternalOperator Concat(std::vector<ir::Tensor> inputs, ir::Tensor out) {
  return InternalOperator{ir::Concatenate{std::move(inputs), 1, std::move(out)}};
}

// The concatenation is consistent here: 16 + 8 = 24 channels, with batch, height and width equal
// on all three tensors.
TEST(ValidateInputIr, ValidModuleComesBackEqual) {
  const auto mod = ModuleOf({Var("a", {1, 16, 4, 4}), Var("b", {1, 8, 4, 4}),
                             Concat({T("a", {1, 16, 4, 4}), T("b", {1, 8, 4, 4})}, T("c", {1, 24, 4, 4})),
                             InternalOperator{ir::ReLU{T("c", {1, 24, 4, 4}), T("r", {1, 24, 4, 4})}},
                             Output({T("r", {1, 24, 4, 4})})});
  const auto result = PassValidateInputIr(mod);
  EXPECT_EQ(testing::OnlyGraph(result).operators, testing::OnlyGraph(mod).operators);
}

TEST(ValidateInputIr, Refusals) {
  ir::InternalModule two = ModuleOf({Var("x"), Output({T("x")})});
  // The second function is a copy of a sound one, so the count alone is at fault.
  two.functions["second"] = two.functions.at("main");

  ir::Tensor short_size = T("x");
  // The size field is stored beside the dims and can disagree with them, which is what this tensor
  // sets up.
  short_size.shape.size = 100;
  ir::Tensor negative = T("x", {1, -8, 4, 4});
  // The product 1 * -8 * 4 * 4 is -128, so size and dims agree. The refusal must therefore come
  // from the negative dimension itself.
  negative.shape.size = -128;

  struct Case {
    const char* name;
    ir::InternalModule mod;
    std::string want;
  };
  // Each module breaks one rule, apart from the last, which breaks the same rule twice to pin the
  // order. The function count must be exactly 1, so an empty module gets the same text as one with
  // two functions. The depth case adds 16 + 8 = 24 against a declared 32. In the height and type
  // cases the message puts the output c before the input a, hence 4 vs. 2. The constant case has 3
  // values for 1 * 2 * 2 = 4 elements.
  const Case cases[] = {
      {"two functions", two,
       "Check failed: mod.functions.size() == 1 (2 vs. 1) Received more than 1 IR functions in the "
       "module"},
      {"no function", ir::InternalModule{},
       "Check failed: mod.functions.size() == 1 (0 vs. 1) Received more than 1 IR functions in the "
       "module"},
      {"missing producer",
       ModuleOf({InternalOperator{ir::ReLU{T("ghost"), T("r")}}, Output({T("r")})}),
       "Check failed: rel.ops.count(in_tensor.id) Input tensor producer of ghost does not exist in "
       "the graph"},
      {"missing graph output", ModuleOf({Var("x"), Output({T("x"), T("y")})}),
       "Check failed: rel.ops.count(in_tensor.id) Input tensor producer of y does not exist in the "
       "graph"},
      {"missing weights",
       ModuleOf({Var("x"), InternalOperator{ir::Conv2d{{}, {}, {}, 1, 8, T("x"), T("w"), T("c")}},
                 Output({T("c")})}),
       "Input tensor producer of w does not exist in the graph"},
      {"type mismatch",
       ModuleOf({Var("x", {1, 8, 4, 4}, DataType::Int32),
                 InternalOperator{ir::AddOp{T("x"), T("x"), T("s")}}, Output({T("s")})}),
       "Check failed: in_tensor.type == rel.ops.at(in_tensor.id).Visit(GetTensor{}).type Mismatch "
       "tensor types at id x"},
      {"concat depth",
       ModuleOf({Var("a", {1, 16, 4, 4}), Var("b", {1, 8, 4, 4}),
                 Concat({T("a", {1, 16, 4, 4}), T("b", {1, 8, 4, 4})}, T("c", {1, 32, 4, 4})),
                 Output({T("c", {1, 32, 4, 4})})}),
       "Check failed: depth == out.shape.shape[1] (24 vs. 32) Concat depth does not match between "
       "inputs and output"},
      {"concat height",
       ModuleOf({Var("a", {1, 8, 2, 4}), Concat({T("a", {1, 8, 2, 4})}, T("c", {1, 8, 4, 4})),
                 Output({T("c")})}),
       "Check failed: a.shape.shape[dim] == b.shape.shape[dim] (4 vs. 2) Shape validation failed. "
       "Tensor height dimension does not match between 'c' and 'a'"},
      {"concat type",
       ModuleOf({Var("a", {1, 8, 4, 4}, DataType::UInt8),
                 Concat({T("a", {1, 8, 4, 4}, DataType::UInt8)}, T("c")), Output({T("c")})}),
       "Check failed: a.type == b.type Type validation failed. Tensor c does not match with a"},
      {"concat of rank 2",
       ModuleOf({Var("a", {8, 4}), Concat({T("a", {8, 4})}, T("c", {8, 4})), Output({T("c", {8, 4})})}),
       "Concat tensor c must have batch, channel, height and width dimensions"},
      {"size disagrees with dims",
       ModuleOf({InternalOperator{ir::Var{short_size}}, Output({T("x")})}),
       "Shape of tensor x does not match its size 100"},
      {"negative dim", ModuleOf({InternalOperator{ir::Var{negative}}, Output({T("x")})}),
       "Shape of tensor x does not match its size -128"},
      {"constant value count",
       ModuleOf({InternalOperator{ir::Int8VecConstant{{1, 2, 3}, T("w", {1, 2, 2})}},
                 Output({T("w", {1, 2, 2})})}),
       "Constant w holds 3 values for a tensor of size 4"},
      // Walked by output id: "a_bad" sorts before "z_bad" whatever the node order.
      {"first id wins",
       ModuleOf({InternalOperator{ir::ReLU{T("ghost2"), T("z_bad")}},
                 InternalOperator{ir::ReLU{T("ghost1"), T("a_bad")}}, Output({T("z_bad"), T("a_bad")})}),
       "Input tensor producer of ghost1 does not exist in the graph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wanted text may stand anywhere in the message, so some rows give only its telling part.
    // On a mismatch the full message is printed.
    const std::string got = RefusalOf([&] { PassValidateInputIr(c.mod); });
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks that act layers with equal inputs and parameters are merged into one, with readers
 * redirected to the survivor. ThreeActs builds two equal layers and one that differs, and its
 * arguments choose which of them a ReLU reads and which are model outputs. Those two choices
 * decide which layer survives and which nodes, biases included, are left without a reader and
 * disappear.
 */
#include "virtual/passes/pass_share_act_regular.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using testing::Ids;
using testing::T;

ir::InternalOperator Bias(const std::string& id, std::vector<int32_t> values) {
  return ir::InternalOperator{ir::Int32VecConstant{std::move(values), T(id, {2}, ir::DataType::Int32)}};
}

ir::InternalOperator Act(const std::string& id, const std::string& bias) {
  ir::ActRegular act;
  act.input = T("c");
  act.bias = T(bias, {2}, ir::DataType::Int32);
  // Scales and zero points are the same in every act layer built here, so the bias is what tells
  // them apart.
  act.input_scale = act.output_scale = testing::ScaleT("s");
  act.input_zero_point = act.output_zero_point = testing::ZeroPointT("z");
  act.output = T(id);
  return ir::InternalOperator{act};
}

// Three act layers on "c": a1 and a2 with equal biases, a3 with another;
// "r" reads `read`, the output node lists `outputs`.
ir::InternalModule ThreeActs(const std::string& read, const Ids& outputs) {
  return testing::ModuleOf({testing::VarNode("c"), testing::Scale("s", 0.5f), testing::ZeroPoint("z", 3),
                            Bias("b1", {4, 5}), Bias("b2", {4, 5}), Bias("b3", {4, 6}), Act("a1", "b1"),
                            Act("a2", "b2"), Act("a3", "b3"), testing::ReluNode(read, "r"),
                            testing::OutputOf(outputs)});
}

bool Has(const Ids& ids, const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(PassShareEqualActRegulars, ReadersOfAnEqualActReadTheOneKept) {
  struct Case {
    const char* name;
    std::string read;
    Ids outputs;
    std::string relu_reads;  // after the pass
    Ids dropped;
  };
  // In the second row "a2" is kept although "a1" comes first, because a model output must keep its
  // id. In the last row both are outputs, so neither can replace the other. "a3" is dropped in the
  // first two rows simply because nothing reads it.
  const Case kCases[] = {
      {"equal to an earlier one", "a2", {"a1", "r"}, "a1", {"a2", "b2", "a3", "b3"}},
      {"the model output stays", "a1", {"a2", "r"}, "a2", {"a1", "b1", "a3", "b3"}},
      {"another bias", "a3", {"a1", "r"}, "a3", {"a2", "b2"}},
      {"two model outputs stay apart", "a3", {"a1", "a2", "r"}, "a3", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ir::InternalGraph g = testing::OnlyGraph(passShareEqualActRegulars(ThreeActs(c.read, c.outputs)));
    const Ids ids = testing::NodeIds(g);
    // Comparing two booleans with EXPECT_NE demands that each id is either still in the graph or
    // listed as dropped, not both and not neither.
    for (const std::string id : {"a1", "a2", "a3", "b1", "b2", "b3"}) EXPECT_NE(Has(ids, id), Has(c.dropped, id)) << id;
    for (const auto& node : g.operators) {
      if (const auto* relu = node.get<ir::ReLU>()) {
        EXPECT_EQ(relu->input.id, c.relu_reads);
      }
    }
  }
}

// Nothing to share: the graph comes back as it was, in its own order.
TEST(PassShareEqualActRegulars, LeavesAGraphWithoutEqualActsAsItIs) {
  // "a1" and "a2" are equal here as well, but both are model outputs and every act layer has a
  // reader, so there is nothing to merge or remove.
  const ir::InternalModule mod = ThreeActs("a3", {"a1", "a2", "r"});
  EXPECT_EQ(testing::NodeIds(testing::OnlyGraph(passShareEqualActRegulars(mod))),
            testing::NodeIds(testing::OnlyGraph(mod)));
}

}  // namespace
}  // namespace ruvo::compile

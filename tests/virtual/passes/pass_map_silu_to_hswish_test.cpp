/*
 * Checks that PassMapSiLUToHSwish turns the quantised SiLU in both functions of a module into an
 * HSwish with the same tensors, input pair and output pair, without the ss and sz pair. The
 * expected operator is written out by hand and compared whole, and the float SiLUFp must come
 * through unchanged in its place.
 */
#include "virtual/passes/pass_map_silu_to_hswish.h"

#include <gtest/gtest.h>

#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using ir::InternalOperator;
using testing::ScaleT;
using testing::T;
using testing::ZeroPointT;

TEST(MapSiLUToHSwish, EverySiLUOfEveryFunctionBecomesAnHSwish) {
  const ir::SiLU silu{T("x"),         ScaleT("is"), ZeroPointT("iz"), ScaleT("ss"),
                      ZeroPointT("sz"), ScaleT("os"), ZeroPointT("oz"), T("y")};
  const ir::HSwish hswish{T("x"), ScaleT("is"), ZeroPointT("iz"), ScaleT("os"), ZeroPointT("oz"),
                          T("y")};
  const InternalOperator float_silu{ir::SiLUFp{T("y"), T("z")}};
  ir::InternalModule mod = testing::ModuleOf({InternalOperator{silu}, float_silu});
  mod.functions["second"] = mod.functions.at("main");
  // Set after the copy, so only main starts with qparams, yet both results must have none.
  mod.functions.at("main").qparams = {{"x", {{0.5f, 1}}}};

  const auto result = PassMapSiLUToHSwish(mod);
  ASSERT_EQ(result.functions.size(), 2u);
  for (const auto& [name, graph] : result.functions) {
    SCOPED_TRACE(name);
    ASSERT_EQ(graph.operators.size(), 2u);
    EXPECT_EQ(graph.operators[0], InternalOperator{hswish});
    EXPECT_EQ(graph.operators[1], float_silu);
    EXPECT_TRUE(graph.qparams.empty());
  }
}

}  // namespace
}  // namespace ruvo::compile

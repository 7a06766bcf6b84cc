// A tensor that is both a subgraph output and a step on the way to another
// output is computed on two tilings; it is stored once, so no two store
// units write its bytes unordered and the synchronisation accepts the
// schedule. Each model compiled for "Simulator" gives the bytes that
// "InterpreterHw" gives.

#include <gtest/gtest.h>

#include <string>

#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

// conv, max pool 2, conv, nearest upsampling x2, concatenation with the
// first conv, conv: the first conv is read by the pool and, across the
// subgraph cut, by the concatenation.
ir::Module SmallUnet(int32_t batch) {
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 16, 12, 12});
  const ir::Tensor skip = m.Conv(x, 16, 3);
  const ir::Tensor deep = m.Conv(m.MaxPool(skip, 2, 2, 0), 16, 3);
  const ir::Tensor up = m.Upsample(deep, "nearest_neighbor", "asymmetric");
  return ruvo::testing::Quantize(m.Finish({m.Conv(m.Concat({up, skip}), 16, 3)}));
}

TEST(Olvet1Sync, SharedSkipConnectionIsStoredOnce) {
  struct Case {
    const char* arch;
    int32_t batch;
    const char* options;
  };
  const Case kCases[] = {
      {"arch: \"VYNT202L0002\"", 1, ""},
      {"arch: \"VYNT202L0002\"", 1, "shared_data_mode: true\n"},
      {"arch: \"VYNT202L0002\"", 1, "shared_weight_mode: true\n"},
      {"arch: \"VYNT202L0002\"", 2, ""},
      {"arch: VYNT201L0001", 1, ""},
      {"arch: VYNT203L0001", 2, ""},
  };
  const ir::Module one = SmallUnet(1);
  const ir::Module two = SmallUnet(2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.arch) + " batch " + std::to_string(c.batch) + " " + c.options);
    ruvo::testing::ExpectSameAsInterpreter(c.batch == 1 ? one : two, c.arch, c.options);
  }
}

}  // namespace
}  // namespace ruvo::compile

// Random valid models on which a compiler invariant failed and ended the host:
// each now compiles for "Simulator".

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "hv_compile.h"
#include "support/quantized_zoo.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

struct InvariantCase {
  const char* name;
  ir::Module (*build)();
  const char* arch;
  const char* options;
};

// The differential harness's seed 1199: a linear transposed convolution d
// (5x5, stride 2, dilation 2) read by a convolution and by the add of both.
// Two of d's sub-tiles start from equal zero tiles; the emission cache handed
// the second the first one's accumulator, which the first had already added
// onto and released ("erased == 1" in the list scheduler).
ir::Module SharedDilatedDeconv() {
  FloatModel m;
  const ir::Tensor d = m.TransConv(m.Input({3, 4, 3, 3}), 16, 5, 2, 2, 0, 2, 1);
  return ruvo::testing::Quantize(m.Finish({m.Add(d, m.Conv(d, 16, 3, 1, -1, 1, 1, false))}));
}

const char* const kLegacy = "max_tile_height: 24\nmax_tile_width: 5\nuse_legacy_sg_cutting: true\n";

const InvariantCase kCompilerInvariantsCases[] = {
    {"shared dilated transposed convolution", SharedDilatedDeconv, "arch: VYNK101S0001", kLegacy},
    {"shared dilated transposed convolution, small accumulators", SharedDilatedDeconv, "arch: VYNK101S0001",
     "max_tile_height: 24\nmax_tile_width: 5\nuse_legacy_sg_cutting: true\nuse_small_acc_mem: true\n"
     "max_acc_tile_height: 4\nmax_acc_tile_width: 103\n"
     "scheduler_config:\n  max_data_duplication: 1\n  initial_duplicates: true\n"},
};

// The outputs are not compared here: a transposed convolution with dilation 2
// still differs from the interpreter, a fault of its own.
TEST(CompilerInvariantsRoad, CompilesForTheSimulator) {
  for (const InvariantCase& c : kCompilerInvariantsCases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.arch);
    const ir::Module model = c.build();
    try {
      Compile(model, c.arch, std::string("target: Simulator\nmode: Fast\n") + c.options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

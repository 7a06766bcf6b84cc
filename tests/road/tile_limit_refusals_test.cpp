// Models no tile size fits under small tile limits: "Simulator" refuses them
// at compile time, naming the host's layers and tensors, not the copies and
// identity layers the quantizer and the passes made of them, and the limit.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hv_compile.h"
#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/refusal.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

struct TileLimitRefusalsCase {
  const char* name;
  ir::Module (*build)();
  const char* arch;
  const char* options;
  const char* want;
};

const TileLimitRefusalsCase kTileLimitRefusalsCases[] = {
    // The concatenation of unaligned parts is packed by an identity layer.
    {"ConvOfAPackedConcat", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 1, 6, 6});
       return ruvo::testing::Quantize(m.Finish({m.Conv(m.Concat({x, x}), 1, 6, 1, 0, 1, 1, false)}), 216486360, 3);
     }, "arch: VYNK101S0001", "max_tile_height: 5\nmax_tile_width: 80\n",
     "Cannot satisfy tile constraints for cat1, conv2, conv2_ba: one pixel of conv2_ba needs 6x6 pixels of x0, a "
     "tile has at most 5 rows"},
    // The pooling becomes a convolution of the whole map.
    {"GlobalAveragePool", [] {
       FloatModel m;
       return ruvo::testing::Quantize(m.Finish({m.GlobalAvgPool(m.Input({1, 1, 9, 9}))}), 297316568, 3);
     }, "arch: VYNK105L0003", "max_tile_height: 80\nmax_tile_width: 8\n",
     "Cannot satisfy tile constraints for avg1: one pixel of avg1 needs 9x9 pixels of x0, a tile has at most 8 "
     "columns"},
    // The clip from -1 stays after the act layer of the convolution.
    {"ClipAfterADilatedConv", [] {
       FloatModel m;
       const ir::Tensor c = m.Conv(m.Input({1, 1, 8, 6}), 1, 5, 1, 2, 2, 1, false);
       return ruvo::testing::Quantize(m.Finish({m.HardTanh(c, -1, 0.5)}), 537006320, 2);
     }, "arch: VYNK105L0002", "max_tile_height: 5\nmax_tile_width: 64\n",
     "Cannot satisfy tile constraints for conv1, tanh2: one pixel of tanh2 needs 7x6 pixels of x0, a tile has at "
     "most 5 rows"},
};

TEST(TileLimitRefusals, NameTheHostsTensors) {
  for (const TileLimitRefusalsCase& c : kTileLimitRefusalsCases) {
    SCOPED_TRACE(c.name);
    const ir::Module model = c.build();
    EXPECT_EQ(ruvo::testing::RefusalOf<std::invalid_argument>(
                  [&] { Compile(model, c.arch, std::string("target: Simulator\n") + c.options); }),
              c.want);
  }
}

}  // namespace
}  // namespace ruvo::compile

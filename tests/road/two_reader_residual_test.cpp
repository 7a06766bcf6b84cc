// Residual adds whose operands share a reader: a tensor two convolutions read,
// one of them through a halo, or a concatenation read by a convolution and by
// the add of that convolution, or an input its own convolutions add to. The
// simulator gives the hardware interpreter's bytes.

#include <gtest/gtest.h>

#include <string>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

ir::Tensor Linear(FloatModel& m, const ir::Tensor& in, int32_t channels, int32_t kernel) {
  return m.Conv(in, channels, kernel, 1, kernel / 2, 1, 1, false);
}

struct TwoReaderResidualCase {
  const char* name;  // a test name: letters, digits and underscores
  ir::Module (*build)();
  const char* tiles;
};

const TwoReaderResidualCase kTwoReaderResidualCases[] = {
    // The 1x1 convolution reads the input tile the 3x3 one needs, halo and
    // all; its act, read by the output and the add, has to move with it.
    {"AddOfTwoConvsOfOneInputOneAlsoAnOutput", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 1, 14, 14});
       const ir::Tensor a = Linear(m, x, 8, 1);
       return ruvo::testing::Quantize(m.Finish({a, m.Add(Linear(m, x, 8, 3), a)}), 809973720, 2);
     }, "max_tile_height: 14\nmax_tile_width: 10\n"},
    // Convolutions far wider than the input they add to: the input joins
    // through a 1x1 chain onto a coarser scale, beside the 5x5 convolution
    // that reads it too.
    {"WideConvsOntoTheirInput", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 8, 14, 14});
       return ruvo::testing::Quantize(m.Finish({m.Add(Linear(m, Linear(m, x, 64, 5), 8, 5), x)}), 809973720, 2);
     }, "max_tile_height: 14\nmax_tile_width: 10\n"},
    {"WideConvsOntoTheUpsamplingTheyRead", [] {
       FloatModel m;
       const ir::Tensor up = m.Upsample(m.Input({1, 8, 7, 7}), "nearest_neighbor", "half_pixel");
       return ruvo::testing::Quantize(m.Finish({m.Add(up, Linear(m, Linear(m, up, 64, 5), 8, 5))}), 809973720, 2);
     }, "max_tile_height: 14\nmax_tile_width: 10\n"},
    // The lane-padded parts are packed by an identity act layer, which the
    // interpreter's graph must fold the same way.
    {"AddOfAConcatenationAndAConvOfIt", [] {
       FloatModel m;
       const ir::Tensor c = m.Concat({m.Input({1, 4, 9, 9}), m.Input({1, 8, 9, 9})});
       return ruvo::testing::Quantize(m.Finish({m.Add(Linear(m, c, 12, 1), c)}), 591922801, 4);
     }, "max_tile_height: 64\nmax_tile_width: 64\n"},
    {"AddOfAConvAndTheConcatenationItReadsFirst", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 4, 9, 9});
       const ir::Tensor c = m.Concat({x, m.Conv(x, 8, 1)});
       return ruvo::testing::Quantize(m.Finish({m.Add(c, m.Conv(c, 12, 3))}), 591922801, 4);
     }, "max_tile_height: 8\nmax_tile_width: 8\n"},
    // The 1x1 convolution is the add's accumulator side: it reads its part
    // inside the input tile the 7x7 one needs and keeps the add's own tile.
    {"AddOfA1x1ConvBesideA7x7ConvOfOneInput", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 1, 10, 10});
       return ruvo::testing::Quantize(m.Finish({m.Add(Linear(m, x, 2, 1), Linear(m, x, 2, 7))}), 976257501, 4);
     }, "max_tile_height: 64\nmax_tile_width: 8\n"},
};

class TwoReaderResidual : public ::testing::TestWithParam<TwoReaderResidualCase> {};

TEST_P(TwoReaderResidual, SimulatorGivesTheInterpreterBytes) {
  const TwoReaderResidualCase& c = GetParam();
  for (const std::string arch : {"arch: VYNK101S0001", "arch: VYNT203L0001"}) {
    SCOPED_TRACE(arch);
    ruvo::testing::ExpectSameAsInterpreter(c.build(), arch, "", c.tiles);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, TwoReaderResidual, ::testing::ValuesIn(kTwoReaderResidualCases),
                         [](const ::testing::TestParamInfo<TwoReaderResidualCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ruvo::compile

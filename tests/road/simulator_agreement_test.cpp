// Models the seeded differential run found where "Simulator" gave other bytes
// than "InterpreterHw" or its compile failed inside, reduced: one row per
// cause.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo {
namespace {

using testing::FloatModel;

struct SimulatorAgreementCase {
  const char* name;  // a test name: letters, digits and underscores
  const char* arch;
  const char* options;  // tile limits and the rest
  std::function<ir::Module()> model;
};

// A relu over a convolution that reads padding at most positions: the
// calibration images leave it at 0, so it gets the smallest scale there is.
ir::Module ReluRoundingToZeroPlusAConv() {
  FloatModel m;
  const auto p = m.MaxPool(m.Input({1, 3, 4, 4}), 3, 1, 0);
  const auto r = m.Relu(m.Conv(p, 1, 2, 3, 2, 1, 1, false));
  const auto c = m.Conv(p, 1, 1, 1, 0, 1, 1, false);
  return testing::Quantize(m.Finish({m.Add(r, c)}), 643284521, 3);
}

ir::Module ConvOfAReluAtZero() {
  FloatModel m;
  const auto p = m.MaxPool(m.Input({1, 3, 4, 4}), 3, 1, 0);
  const auto r = m.Relu(m.Conv(p, 1, 2, 1, 2, 1, 1, false));
  return testing::Quantize(m.Finish({m.Conv(r, 24, 1, 1, 0, 1, 1, false)}), 643284521, 3);
}

const char* const kWholeMap = "max_tile_height: 64\nmax_tile_width: 64\n";

// A 1x1 convolution of x concatenated with x, read by an add of a 3x3
// convolution of x and by a concatenation with the convolution again.
ir::Module ConcatenationReadTwice() {
  FloatModel m;
  const auto x = m.Input({1, 1, 13, 1});
  const auto a = m.Conv(x, 1, 1, 1, 0, 1, 1, false);
  const auto cat = m.Concat({a, x});
  const auto sum = m.Add(cat, m.Conv(x, 2, 3, 1, 1, 1, 1, false));
  return testing::Quantize(m.Finish({m.Concat({a, cat}), sum}), 499164685, 4);
}

const SimulatorAgreementCase kSimulatorAgreementCases[] = {
    // Each kernel point of a dilated transposed convolution is a 1 x 1
    // scatter; the points past the padding move the outputs, not the inputs.
    {"DilatedTransposedStrideBeyondKernel", "arch: VYNK103S0001", "max_tile_height: 64\nmax_tile_width: 64\n",
     [] {
       FloatModel m;
       const auto x = m.Input({1, 16, 7, 6});
       return testing::Quantize(m.Finish({m.TransConv(x, 16, 3, 3, 0, 0, 2, 1)}));
     }},
    {"DilatedTransposedPaddedOnSmallTiles", "arch: VYNK101S0001", "max_tile_height: 8\nmax_tile_width: 8\n",
     [] {
       FloatModel m;
       const auto x = m.Input({1, 16, 9, 9});
       return testing::Quantize(m.Finish({m.TransConv(x, 16, 3, 2, 1, 1, 2, 1)}));
     }},
    // A sub-tile starting in a gap no tap reaches: the first input's outputs
    // lie after its start, which no padding of the unit expresses.
    {"TransposedStrideBeyondKernelGaps", "arch: VYNK105L0003", "max_tile_height: 7\nmax_tile_width: 80\n",
     [] {
       FloatModel m;
       const auto x = m.Input({1, 2, 7, 1});
       return testing::Quantize(m.Finish({m.TransConv(x, 1, 1, 2, 0, 0, 1, 1)}), 30452884, 3);
     }},
    // The legacy cutter's two subgraphs share the pooling, and both split
    // into the same pieces: two subgraphs of one number clashed in their ids.
    {"LegacyCutsSplitIntoTheSamePiece", "arch: VYNK104L0003",
     "max_tile_height: 8\nmax_tile_width: 64\nuse_legacy_sg_cutting: true\n", [] {
       FloatModel m;
       const auto avg = m.GlobalAvgPool(m.Conv(m.Input({1, 1, 11, 1}), 1, 1, 3, 0, 1, 1, false));
       const auto c = m.Conv(avg, 1, 1, 1, 0, 1, 1, false);
       return testing::Quantize(m.Finish({m.Conv(m.Concat({c, avg}), 1, 1, 1, 0, 1, 1, false), c}), 715672391, 2);
     }},
    // A transposed convolution below a tensor that fans out keeps its own
    // tiles; put on its input's tile, its readers were moved off their output
    // or read the wrong pixels.
    {"TransposedConvOfAConvAlsoAnOutput", "arch: VYNK105L0001", "max_tile_height: 64\nmax_tile_width: 64\n",
     [] {
       FloatModel m;
       const auto c = m.Conv(m.Input({1, 1, 12, 8}), 1, 6, 1, 0, 1, 1, false);
       const auto t = m.TransConv(c, 1, 4, 1, 0, 0, 1, 1);
       return testing::Quantize(m.Finish({c, m.SiLU(m.Conv(t, 1, 2, 1, 0, 3, 1, false))}), 210589488, 4);
     }},
    {"ResidualAddAfterATransposedConvOfAPooledInput", "arch: VYNK105L0001",
     "max_tile_height: 64\nmax_tile_width: 64\n",
     [] {
       FloatModel m;
       const auto x = m.Input({1, 8, 5, 5});
       const auto c = m.Conv(m.GlobalAvgPool(x), 1, 6, 1, 3, 1, 1, false);
       const auto t = m.TransConv(c, 1, 7, 2, 2, 0, 1, 1);
       return testing::Quantize(m.Finish({m.Add(m.Conv(t, 8, 1, 1, 0, 1, 1, false), x)}), 852960949, 3);
     }},
    // The outer concatenation's second input, requantized for it, came after
    // it in the cutter's order, which the tile walk met reader first.
    {"ConcatenationOfAConcatenationAndItsInputAgain", "arch: VYNK102L0002",
     "max_tile_height: 64\nmax_tile_width: 64\n",
     [] {
       FloatModel m;
       const auto x0 = m.Input({2, 1, 10, 8});
       const auto x1 = m.Input({2, 64, 10, 8});
       return testing::Quantize(m.Finish({m.Concat({m.Concat({x1, x0}), x0})}), 978101477, 4);
     }},
    // Cut apart for its tiles, the subgraph of a residual add over a
    // concatenation and a convolution of it must stay in dependency order.
    {"ResidualAddOverAConcatenationSplitForItsTiles", "arch: VYNK102L0001",
     "max_tile_height: 64\nmax_tile_width: 96\n",
     [] {
       FloatModel m;
       const auto up = m.Upsample(m.Relu(m.Conv(m.Input({1, 3, 2, 1}), 64, 1, 1, 0, 1, 1, false)),
                                  "nearest_neighbor", "asymmetric", 13, 13);
       const auto cat = m.Concat({up, m.Relu(m.Conv(up, 32, 1, 1, 0, 1, 1, false))});
       const auto sum = m.Add(m.Conv(cat, 96, 1, 1, 0, 1, 1, false), cat);
       return testing::Quantize(m.Finish({m.Conv(sum, 1, 1, 1, 0, 1, 1, false)}), 704093430, 2);
     }},
    // Under wide_kernel_mode alone, spreading kept offering super
    // convolutions no spread can group (a transposed chain starting from its
    // zeros, parts reading other data), one pass after another.
    {"WideKernelSpreadsOnlyWhatCanBeGrouped", "arch: VYNK101S0002",
     "max_tile_height: 14\nmax_tile_width: 12\nscheduler_config:\n  wide_kernel_mode: true\n",
     [] {
       FloatModel m;
       const auto x = m.Relu(m.Conv(m.Input({3, 3, 15, 15}), 3, 1, 1, 0, 1, 1, false));
       const auto c = m.Conv(m.Upsample(x, "bilinear", "align_corners", 30, 30), 1, 4, 2, 2, 1, 1, false);
       const auto r = m.Relu(m.Conv(c, 4, 1, 1, 0, 1, 1, false));
       const auto t = m.Conv(m.TransConv(x, 1, 1, 2, 0, 1, 1, 1), 4, 1, 1, 0, 1, 1, false);
       const auto wide = m.Relu(m.Conv(t, 64, 2, 1, 3, 3, 1, false));
       return testing::Quantize(m.Finish({wide, m.Conv(c, 5, 1, 1, 0, 1, 1, false), r}), 912447975, 3);
     }},
    // The two parts of the packed concatenation are held in tiles of other
    // widths: a reduction chain over both could not run them as one scan.
    {"WideInputChainOverPartsHeldApart", "arch: VYNK106L0001",
     "max_tile_height: 64\nmax_tile_width: 8\nuse_legacy_sg_cutting: true\nscheduler_config:\n  wide_input_mode: true\n",
     [] {
       FloatModel m;
       const auto x = m.Input({1, 1, 12, 12});
       return testing::Quantize(m.Finish({m.Concat({m.Conv(x, 1, 5, 1, 2, 1, 1, false), x})}), 318292814, 3);
     }},
    // A shared-data chain paired a convolution that starts its sum with one
    // that adds onto its accumulators.
    {"SharedDataChainOfAStartAndAnAddingConv", "arch: VYNT202L0002",
     "max_tile_height: 64\nmax_tile_width: 64\nscheduler_config:\n  shared_data_mode: true\n",
     [] {
       FloatModel m;
       const auto x = m.Input({1, 32, 1, 1});
       const auto c = m.Conv(x, 1, 1, 1, 0, 1, 1, false);
       return testing::Quantize(m.Finish({m.Concat({x, c, m.Concat({c, x})})}), 581148029, 2);
     }},
    // Two poolings of one input whose windows start on other rows: the input
    // tile holds both, so one of them reads its window inside it.
    {"TwoPoolingsOfOneInputOnOtherRows", "arch: VYNK102L0002", "max_tile_height: 8\nmax_tile_width: 96\n",
     [] {
       FloatModel m;
       const auto x = m.Input({1, 1, 10, 1});
       return testing::Quantize(m.Finish({m.Add(m.MaxPool(x, 4, 3, 2), m.MaxPool(x, 3, 3, 1))}), 613560248, 3);
     }},
    // The loaded pixel is read by the upsampling of every one-row tile, each
    // writing a bank of its own: more neighbours than banks, two banks suffice.
    {"ConvOfAnUpsampledPixelUnderLegacyCutting", "arch: VYNK102L0002",
     "max_tile_height: 6\nmax_tile_width: 64\nuse_legacy_sg_cutting: true\n",
     [] {
       FloatModel m;
       const auto up = m.Upsample(m.Input({1, 1, 1, 1}), "nearest_neighbor", "asymmetric", 27, 15);
       return testing::Quantize(m.Finish({m.Conv(up, 1, 6, 1, 0, 1, 1, false)}), 443162959, 2);
     }},
    // The relu's calibrated range rounds to one value of the add's output:
    // the ActResidual clips its act side to real [0, 0], bounds equal but
    // not the (0, 0) that means no clip.
    {"ResidualAddOfAReluThatRoundsToZero", "arch: VYNT201L0001", kWholeMap, ReluRoundingToZeroPlusAConv},
    {"ResidualAddOfAReluThatRoundsToZeroOnOlvet1", "arch: VYNT202L0002", kWholeMap, ReluRoundingToZeroPlusAConv},
    // A convolution of such a relu: its input scale is so small that its
    // biases saturate at the int32 limits, and accumulator plus bias lies
    // beyond them.
    {"BiasAtTheInt32LimitPlusAPositiveSum", "arch: VYNT201L0001", kWholeMap, ConvOfAReluAtZero},
    {"BiasAtTheInt32LimitPlusAPositiveSumOnOlvet1", "arch: VYNT202L0002", kWholeMap, ConvOfAReluAtZero},
    // The concatenation's packing chain is emitted again for the outer one,
    // whose tile of x differs: it added onto the first chain's partial sum
    // of a, which that chain had added x onto already. Its own sum of a
    // reads the tile and weights the first one reads: no shared-data chain
    // may take both.
    {"LinearConvInAConcatenationReadTwice", "arch: VYNT201L0001", "max_tile_height: 8\nmax_tile_width: 64\n",
     ConcatenationReadTwice},
    {"LinearConvInAConcatenationReadTwiceSharingData", "arch: VYNT201L0001",
     "max_tile_height: 8\nmax_tile_width: 64\nscheduler_config:\n  shared_data_mode: true\n", ConcatenationReadTwice},
    // On small accumulator tiles the first act of one super convolution
    // joined the group another one opened, and a later act opened a group of
    // its own: the super convolution sat in both groups and its acts ran
    // twice ("producers_pending" in the list scheduler).
    {"ConvReadByAChainAndAStridedConvOnSmallAccumulators", "arch: VYNK101S0002",
     "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\nmax_acc_tile_height: 64\n"
     "max_acc_tile_width: 8\n",
     [] {
       FloatModel m;
       const auto c = m.Conv(m.Input({1, 1, 4, 12}), 1, 7, 1, 9, 1, 1, false);
       const auto chain = m.Conv(m.Conv(m.Conv(c, 1, 1, 1, 0, 1, 1, false), 1, 1, 1, 0, 1, 1, false), 1, 1, 1, 0,
                                 1, 1, false);
       return testing::Quantize(m.Finish({chain, m.Conv(c, 1, 1, 3, 0, 1, 1, false)}), 140413912, 3);
     }},
};

class SimulatorAgreement : public ::testing::TestWithParam<SimulatorAgreementCase> {};

TEST_P(SimulatorAgreement, GivesTheInterpreterBytes) {
  const SimulatorAgreementCase& c = GetParam();
  testing::ExpectSameAsInterpreter(c.model(), c.arch, "", c.options);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SimulatorAgreement, ::testing::ValuesIn(kSimulatorAgreementCases),
                         [](const ::testing::TestParamInfo<SimulatorAgreementCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ruvo

// Layers whose tile rules once emitted code that the simulator ran to other
// bytes than the hardware interpreter: concatenations whose inputs another
// reader takes with a halo, and transposed convolutions whose output some
// input pixel never reaches or that have a single channel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;
using ruvo::testing::kK101;
using ruvo::testing::kOlvet1;

struct EmissionCase {
  const char* name;
  ir::Module (*build)();
  bool on_olvet1 = true;
  const char* options = "";
};

// A model input concatenated beside `beside(x)`, which reads it with a halo:
// the input has the concatenation's parameters, so the one load serves both.
template <typename Beside>
ir::Module InputBeside(Beside beside) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, 16, 20, 20});
  return ruvo::testing::Quantize(m.Finish({beside(m, x)}));
}

// y = conv(x) concatenated beside `beside(y)`, compiled as one subgraph by the
// legacy cutting, so that y is made once for both readers.
template <typename Beside>
ir::Module ProducedBeside(Beside beside) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, 16, 20, 20});
  return ruvo::testing::Quantize(m.Finish({beside(m, m.Conv(x, 16, 3))}));
}

const char* const kOneSubgraph = "use_legacy_sg_cutting: true\n";

// A map of `channels` channels that a layer writes signed with zero point 0,
// read by one transposed convolution.
ir::Module TransposedOnSmallMap(int32_t channels, int32_t kernel, int32_t stride, int32_t pad,
                                int32_t output_padding) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, channels, 6, 6});
  const ir::Tensor y = m.Conv(x, channels, 3);
  return ruvo::testing::Quantize(m.Finish({m.TransConv(y, channels, kernel, stride, pad, output_padding, 1, 1)}));
}

const EmissionCase kEmissionCases[] = {
    {"concat beside max pool 3x3 pad 1",
     [] { return InputBeside([](FloatModel& m, const ir::Tensor& x) { return m.Concat({x, m.MaxPool(x, 3, 1, 1)}); }); }},
    {"concat of three beside max pool 3x3 pad 1",
     [] { return InputBeside([](FloatModel& m, const ir::Tensor& x) { return m.Concat({x, m.MaxPool(x, 3, 1, 1), x}); }); }},
    {"concat of y and conv 3x3 of y",
     [] { return ProducedBeside([](FloatModel& m, const ir::Tensor& y) { return m.Concat({y, m.Conv(y, 16, 3)}); }); },
     false, kOneSubgraph},
    {"concat of y and conv 5x5 of y",
     [] { return ProducedBeside([](FloatModel& m, const ir::Tensor& y) { return m.Concat({y, m.Conv(y, 16, 5), y}); }); },
     false, kOneSubgraph},
    {"concat of y and dilated conv of y",
     [] { return ProducedBeside([](FloatModel& m, const ir::Tensor& y) { return m.Concat({y, m.Conv(y, 16, 3, 1, 2, 2)}); }); },
     false, kOneSubgraph},
    {"concat of y and max pool of y",
     [] { return ProducedBeside([](FloatModel& m, const ir::Tensor& y) { return m.Concat({y, m.MaxPool(y, 3, 1, 1)}); }); },
     false, kOneSubgraph},
    {"conv reading a concat of y and conv 3x3 of y",
     [] {
       return ProducedBeside([](FloatModel& m, const ir::Tensor& y) { return m.Conv(m.Concat({y, m.Conv(y, 16, 3)}), 16, 1); });
     },
     false, kOneSubgraph},
    {"transposed conv 2x2 s2 output padding 1", [] { return TransposedOnSmallMap(16, 2, 2, 0, 1); }, false},
    {"transposed conv one channel", [] { return TransposedOnSmallMap(1, 2, 2, 0, 0); }, false},
    {"transposed conv 1x1 s2", [] { return TransposedOnSmallMap(16, 1, 2, 0, 0); }, false},
    {"transposed conv 2x2 s3", [] { return TransposedOnSmallMap(16, 2, 3, 0, 0); }, false},
};

TEST(EmissionRoad, SimulatorGivesTheInterpretersBytes) {
  for (const EmissionCase& c : kEmissionCases) {
    const ir::Module model = c.build();
    for (const std::string& arch : {kK101, kOlvet1}) {
      if (arch == kOlvet1 && !c.on_olvet1) continue;
      SCOPED_TRACE(std::string(c.name) + " on " + arch);
      try {
        ruvo::testing::ExpectSameAsInterpreter(model, arch, c.options);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

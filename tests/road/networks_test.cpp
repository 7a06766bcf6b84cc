// Small forms of the networks users bring compile for the simulator on a
// plain, a large and the olvet1 preset, and give the hardware interpreter's
// bytes.

#include <gtest/gtest.h>

#include <string>

#include "ir/ir.h"
#include "support/networks.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using namespace ruvo::testing;

struct Network {
  const char* name;  // a test name: letters, digits and underscores
  ir::Module (*build)();
};

const Network kNetworks[] = {
    {"ResNet18", [] { return ResNet18({32, 8}); }},
    {"MobileNetV2Relu6", [] { return MobileNetV2({32, 8}, MobileActivation::Relu6); }},
    {"MobileNetV2HSwish", [] { return MobileNetV2({32, 8}, MobileActivation::HSwish); }},
    {"UNet", [] { return UNet({32, 8}); }},
    {"DetectionNeck", [] { return DetectionNeck({64, 8}); }},
};

class Networks : public ::testing::TestWithParam<Network> {};

TEST_P(Networks, SimulatorGivesTheInterpreterBytes) {
  const ir::Module model = Quantize(GetParam().build());
  for (const std::string arch : {"arch: VYNK101S0001", "arch: VYNK105L0001", "arch: \"VYNT202L0002\""}) {
    SCOPED_TRACE(arch);
    try {
      ExpectSameAsInterpreter(model, arch, "", "max_tile_height: 16\nmax_tile_width: 16\n");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Small, Networks, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<Network>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvo::compile

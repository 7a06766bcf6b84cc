#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "accelerator_models.h"
#include "hv_compile.h"
#include "hv_pass_to_ip.h"
#include "support/refusal.h"

namespace ruvo::compile {
namespace {

using Bytes = std::vector<uint8_t>;
using ruvo::testing::RefusalOf;

const std::string kK101 = "arch: VYNK101S0001";
const std::string kOlvet1 = "arch: \"VYNT202L0002\"";

std::string Config(const std::string& target, const std::string& more = "") {
  return "target: " + target + "\nmax_tile_height: 8\nmax_tile_width: 8\n" + more;
}

Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size())); }

TEST(CompileAccelerator, ArtefactsOfEveryTargetBeginAsTheirFormSaysAndReadBack) {
  const ir::Module model = testing::ConvReluChain();
  struct Case {
    std::string target;
    Bytes prefix;  // target, then clock and batch cutting factor as their forms store them
  };
  const Case cases[] = {
      {"Simulator", {0x02, 0x85, 0x20, 0x03, 0x01}},
      {"IP", {0x03, 0x01}},
      {"Simulator:K040", {0x05, 0x05, 0x85, 0x20, 0x03, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Bytes artefact = Compile(model, kK101, Config(c.target));
    EXPECT_EQ(Prefix(artefact, c.prefix.size()), c.prefix);
    if (c.target == "Simulator") {
      const execute::SimModule sim = ForSim(artefact);
      ASSERT_EQ(sim.functions.count("net"), 1u);
      const auto& function = sim.functions.at("net");
      EXPECT_FALSE(function.params.empty());
      ASSERT_EQ(function.subfunctions.size(), 1u);
      EXPECT_FALSE(function.subfunctions[0].code.empty());
    } else {
      const execute::IpModule ip = ForIP(artefact);
      ASSERT_EQ(ip.functions.count("net"), 1u);
      ASSERT_EQ(ip.functions.at("net").subfunctions.size(), 1u);
      EXPECT_FALSE(ip.functions.at("net").subfunctions[0].image.empty());
      EXPECT_EQ(ip.arch, kK101);
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

// Packing lowered functions into program-image and simulator artefacts and
// reading them back.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "code_emit/ip_translator.h"
#include "config/ccfg.h"
#include "hv_pass_to_ip.h"
#include "support/lowered_program.h"

namespace ruvo::compile {
namespace {

using namespace ruvo::compile::testing;

// The target name is spliced into the config text, so a test selects the artefact form by string
// alone.
CCfg PackConfig(const std::string& target) {
  auto config = CCfg::FromString("max_tile_height: 8\nmax_tile_width: 8\ntarget: " + target + "\n");
  EXPECT_TRUE(config.has_value());
  return *config;
}

// One sub-function that loads a tile and stores it again.
std::map<std::string, FuncLow> OneFunction(const std::string& arch_text) {
  LoweredProgram p(*vyn::Arch::FromString(arch_text));
  const auto tile = p.Data(0, 16);
  p.Load(tile, 0);
  p.Store(tile, 4096);
  FuncLow function;
  function.params = {1, 2, 3};
  SubFuncLow& sub = function.subfunctions.emplace_back();
  sub.code = p.Sync();
  sub.buffers = p.buffers;
  sub.units = p.units;
  sub.spill_size = 12;
  IoArea input;
  input.idx = 1;
  input.qtz_info.resize(1);
  IoArea internal;
  internal.internal = true;
  internal.qtz_info.resize(2);
  // The internal area goes first and carries two quantization entries against the model input's
  // one. If packing failed to filter it out, an extra key for index 0 would show up in the
  // quantization map.
  sub.io_area.inputs = {internal, input};
  IoArea output;
  output.idx = 2;
  sub.io_area.outputs = {output};
  // The pass-through copies 64 bytes from buffer 0 to buffer 2.
  function.identities.push_back({0, 2, 64});
  return {{"main", function}};
}

TEST(ToIP, PacksOneImagePerSubFunctionAndTheModelAreasOnly) {
  const std::string arch = "arch: VYNK101S0001";
  const auto functions = OneFunction(arch);
  const auto bytes = ToIP(arch, functions, PackConfig("IP"));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0x03);
  const auto module = ForIP(bytes);
  EXPECT_EQ(module.arch, arch);
  const auto& sub = module.functions.at("main").subfunctions.at(0);
  const auto& low = functions.at("main").subfunctions[0];
  // The stored image must equal a direct EncodeIp of the same code, buffers and units, so packing
  // may not alter the encoded program.
  EXPECT_EQ(sub.image, EncodeIp(*vyn::Arch::FromString(arch), low.code, low.buffers, low.units));
  EXPECT_EQ(sub.spill_size, 12);
  // The internal area stays in the sub-function's own input list; it is dropped only from the
  // quantization map checked below.
  EXPECT_EQ(sub.inputs.size(), 2u);
  EXPECT_EQ(module.functions.at("main").params, (std::vector<uint8_t>{1, 2, 3}));
  // The internal area (idx 0) does not shadow model input 0.
  std::vector<std::pair<std::string, int32_t>> keys;
  for (const auto& [key, qtz] : module.area_qtz_info) keys.push_back(key);
  // Output 2 gets a key although OneFunction gives it no quantization entries.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, int32_t>>{{"main", 1}, {"main", 2}}));
  // Equal inputs, equal bytes.
  EXPECT_EQ(ToIP(arch, functions, PackConfig("IP")), bytes);
  // The external simulation form keeps its model and clock in front.
  const auto verilator = ToIP(arch, functions, PackConfig("VerilatorSimulator"));
  EXPECT_EQ(verilator[0], 0x05);
  EXPECT_EQ(ForIP(verilator).functions, module.functions);
}

TEST(ToIP, RefusesTargetsWithoutAReaderAndEmptyModules) {
  const std::string arch = "arch: VYNK101S0001";
  for (const char* target : {"Quantizer", "Simulator", "Interpreter"}) {
    SCOPED_TRACE(target);
    EXPECT_THROW(ToIP(arch, OneFunction(arch), PackConfig(target)), std::invalid_argument);
  }
  EXPECT_THROW(ToIP(arch, {}, PackConfig("IP")), std::invalid_argument);
  EXPECT_THROW(ToSim(arch, {}, PackConfig("Simulator")), std::invalid_argument);
  // An architecture text that does not parse surfaces as std::bad_optional_access, not as the
  // invalid_argument used for bad targets and empty modules.
  EXPECT_THROW(ToIP("arch: NOPE", OneFunction(arch), PackConfig("IP")), std::bad_optional_access);
}

TEST(ToSim, StoresTheRecordsOfTheArchitecturesSet) {
  struct Case {
    const char* arch;
    // Index in the instruction variant at which this architecture's record set begins. Load-tile
    // sits 2 after it and store-tile 3 after it, so the second case expects 14 and 15.
    size_t first_alternative;
  };
  const Case cases[] = {{"arch: VYNK101S0001", 0}, {"arch: VYNT202L0002", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    // The config names target IP, yet the first byte below is 0x02: ToSim writes its own target
    // whatever the config says.
    const auto bytes = ToSim(c.arch, OneFunction(c.arch), PackConfig("IP"));
    EXPECT_EQ(bytes[0], 0x02);
    const auto module = ForSim(bytes);
    const auto& sub = module.functions.at("main").subfunctions.at(0);
    EXPECT_EQ(sub.spill_size, 12);
    // One list for the load unit and one for the store unit; units without records get no entry.
    ASSERT_EQ(sub.code.size(), 2u);
    EXPECT_EQ(sub.code.at({vyn::Mod::LoadTile, 0}).at(0).instruction.index(), c.first_alternative + 2);
    EXPECT_EQ(sub.code.at({vyn::Mod::StoreTile, 0}).at(0).instruction.index(), c.first_alternative + 3);
    EXPECT_EQ(module.functions.at("main").identities.size(), 1u);
  }
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks the simulator's instruction wrapper, which pairs a record from either instruction set
 * with a location. One variant holds both sets, with the olvet1 records after the vyn ones, so the
 * index alone tells which set a record came from.
 */
#include "vyn/sim_instruction.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <variant>

namespace ruvo::sim {
namespace {

// Visiting picks the printer of the record actually held, so the text is that of the bare record,
// without the location.
std::string Text(const SimInstruction& sim) {
  std::ostringstream os;
  std::visit([&](const auto& record) { os << record; }, sim.instruction);
  return os.str();
}

TEST(SimInstruction, AlternativesOfBothSets) {
  // Twelve records per set make 24, with olvet1 starting at index 12. Its RequantizeSetup, at 7
  // within its own set, therefore lands at 12 + 7 = 19.
  static_assert(std::variant_size_v<SimRecord> == 24);
  static_assert(std::is_same_v<std::variant_alternative_t<0, SimRecord>, vyn::Convolution>);
  static_assert(std::is_same_v<std::variant_alternative_t<11, SimRecord>, vyn::RunMaxPool>);
  static_assert(
      std::is_same_v<std::variant_alternative_t<12, SimRecord>, vyn::olvet1::Convolution>);
  static_assert(
      std::is_same_v<std::variant_alternative_t<19, SimRecord>, vyn::olvet1::RequantizeSetup>);
  static_assert(std::is_same_v<std::variant_alternative_t<23, SimRecord>, vyn::olvet1::RunMaxPool>);

  vyn::olvet1::RequantizeSetup requantize;
  requantize.input_zero_point = static_cast<uint32_t>(-128);
  SimInstruction sim{requantize, {}};
  sim.location.id = 7;
  sim.location.tensor.id = "conv1";
  EXPECT_EQ(sim.instruction.index(), 19u);
  EXPECT_EQ(Text(sim),
            "RequantizeSetup(slot_selector=0, enable_flag=0, weight_addr=0, "
            "input_zero_point=4294967168, output_zero_point=0, decs=(), incs=())");

  // The shared shapes stay distinct per set.
  const SimInstruction vyn_load{vyn::LoadTile{}, {}};
  // Both loads are default-built, so only their types can select the alternative: 2 for one and 12
  // + 2 for the other.
  const SimInstruction olvet1_load{vyn::olvet1::LoadTile{}, {}};
  EXPECT_EQ(vyn_load.instruction.index(), 2u);
  EXPECT_EQ(olvet1_load.instruction.index(), kOlvet1FirstAlternative + 2);

  // A copy must carry the location along with the record.
  const SimInstruction copy = sim;
  EXPECT_EQ(copy.location.id, 7);
  EXPECT_EQ(copy.location.tensor.id, "conv1");
  EXPECT_EQ(std::get<vyn::olvet1::RequantizeSetup>(copy.instruction), requantize);
}

}  // namespace
}  // namespace ruvo::sim

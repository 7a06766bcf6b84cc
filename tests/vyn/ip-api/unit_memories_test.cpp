#include "vyn/ip-api/unit_memories.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/test_arch.h"

namespace ruvo::vyn {
namespace {

using testing_arch::SmallArch;

// Each act unit owns a power-of-two span of accumulator words with room for
// (convolution + depthwise units) x 2 / act units banks, also when the act
// units do not divide the unit counts.
TEST(UnitMemories, AccumulatorRegionPerActUnit) {
  struct Case {
    testing_arch::Units units;
    int32_t bank;
    int64_t banks, span;
  };
  const Case kCases[] = {
      {{1, 0, 1, 1, 1, 1}, 2048, 2, 4096},
      {{6, 4, 2, 1, 1, 1}, 512, 10, 8192},
      {{3, 0, 2, 1, 1, 1}, 512, 3, 2048},
      {{3, 2, 2, 1, 1, 1}, 384, 5, 2048},
      {{4, 0, 3, 1, 1, 1}, 384, 2, 1024},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.units.conv * 100 + c.units.depthwise * 10 + c.units.act);
    const Arch arch = SmallArch(c.units, c.bank);
    EXPECT_EQ(AccBanksPerAct(arch), c.banks);
    EXPECT_EQ(int64_t{1} << AccRegionShift(arch), c.span);
    for (int64_t act = 0; act < c.units.act; ++act) {
      EXPECT_EQ(AccRegionBase(arch, act), act * c.span);
      EXPECT_EQ(AccRegionOf(arch, act * c.span), act);
      EXPECT_EQ(AccRegionOf(arch, act * c.span + c.span - 1), act);
    }
  }
}

}  // namespace
}  // namespace ruvo::vyn

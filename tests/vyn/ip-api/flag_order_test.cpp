/*
 * Pins down which flag bit stands for which semaphore, mainly for VynSet with spot checks on the
 * olvet1 set, and also where convolution results land in accumulator memory and how units are
 * listed. ModuleFlagOrder turns an architecture into one decs list and one incs list per unit, and
 * EncodeFlags reads a semaphore map through such a list, so an entry's index is its bit number.
 * Moving an entry therefore changes the encoded instruction even when the set of semaphores stays
 * the same, which is why the tests compare positions and not just membership.
 */
#include "vyn/ip-api/flag_order.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/test_arch.h"
#include "vyn/vyn_olvet1/ip-api/flag_order.h"

namespace ruvo::vyn {
namespace {

using testing_arch::kAct;
using testing_arch::kConv;
using testing_arch::OneOfEach;
using testing_arch::SmallArch;

const Unit kDw{Mod::DepthwiseConv, 0};
const Unit kStore{Mod::StoreTile, 0};
const Unit kLoad{Mod::LoadTile, 0};
const Unit kWeights{Mod::LoadWeight, 0};
const Mem kData = Mem::DataMem;
const Mem kAcc{MemType::AccMem, 0};
const Mem kWeightMem = Mem::WeightMem;
const Mem kExternal{MemType::ExternalDataBuf, 0};
// In a Sema the first unit acts before the second on the given memory. RAW: the first writes what
// the second reads. WAR: the first has read what the second will overwrite.
constexpr DepType RAW = DepType::RAW;
constexpr DepType WAR = DepType::WAR;

TEST(FlagOrder, OneUnitOfEachKind) {
  const FlagOrders orders = ModuleFlagOrder<VynSet>(OneOfEach());
  ASSERT_EQ(orders.size(), 6u);

  // Entry i of decs and incs, side by side, as the hardware numbers the bits.
  struct Entry {
    // The unit under test is second in dec and first in inc. Both name the same partner and memory
    // with RAW and WAR swapped, so one bit number covers both directions of a partnership.
    Sema dec, inc;
  };
  const std::vector<Entry> conv = {
      {{kAct, kConv, kData, RAW}, {kConv, kAct, kData, WAR}},
      {{kLoad, kConv, kData, RAW}, {kConv, kLoad, kData, WAR}},
      {{kAct, kConv, kAcc, WAR}, {kConv, kAct, kAcc, RAW}},
      {{kWeights, kConv, kWeightMem, RAW}, {kConv, kWeights, kWeightMem, WAR}},
  };
  const std::vector<Entry> dw = {
      {{kAct, kDw, kData, RAW}, {kDw, kAct, kData, WAR}},
      {{kLoad, kDw, kData, RAW}, {kDw, kLoad, kData, WAR}},
      {{kAct, kDw, kAcc, WAR}, {kDw, kAct, kAcc, RAW}},
      {{kWeights, kDw, kWeightMem, RAW}, {kDw, kWeights, kWeightMem, WAR}},
  };
  // Act both reads and writes the data memory. Units that read its output come first (bits 0-2,
  // WAR), then the one that feeds it (bit 3, RAW). The accumulator and weight memories follow. A
  // lone act unit is not its own partner.
  const std::vector<Entry> act = {
      {{kConv, kAct, kData, WAR}, {kAct, kConv, kData, RAW}},
      {{kDw, kAct, kData, WAR}, {kAct, kDw, kData, RAW}},
      {{kStore, kAct, kData, WAR}, {kAct, kStore, kData, RAW}},
      {{kLoad, kAct, kData, RAW}, {kAct, kLoad, kData, WAR}},
      {{kConv, kAct, kAcc, RAW}, {kAct, kConv, kAcc, WAR}},
      {{kDw, kAct, kAcc, RAW}, {kAct, kDw, kAcc, WAR}},
      {{kWeights, kAct, kWeightMem, RAW}, {kAct, kWeights, kWeightMem, WAR}},
  };
  // Load and store meet twice with roles reversed: load writes the data memory that store reads,
  // while store writes the external buffer that load reads. Both entries are needed, and the
  // external one comes last.
  const std::vector<Entry> load = {
      {{kConv, kLoad, kData, WAR}, {kLoad, kConv, kData, RAW}},
      {{kDw, kLoad, kData, WAR}, {kLoad, kDw, kData, RAW}},
      {{kAct, kLoad, kData, WAR}, {kLoad, kAct, kData, RAW}},
      {{kStore, kLoad, kData, WAR}, {kLoad, kStore, kData, RAW}},
      {{kStore, kLoad, kExternal, RAW}, {kLoad, kStore, kExternal, WAR}},
  };
  const std::vector<Entry> store = {
      {{kAct, kStore, kData, RAW}, {kStore, kAct, kData, WAR}},
      {{kLoad, kStore, kData, RAW}, {kStore, kLoad, kData, WAR}},
      {{kLoad, kStore, kExternal, WAR}, {kStore, kLoad, kExternal, RAW}},
  };
  const std::vector<Entry> weights = {
      {{kConv, kWeights, kWeightMem, WAR}, {kWeights, kConv, kWeightMem, RAW}},
      {{kDw, kWeights, kWeightMem, WAR}, {kWeights, kDw, kWeightMem, RAW}},
      {{kAct, kWeights, kWeightMem, WAR}, {kWeights, kAct, kWeightMem, RAW}},
  };
  const std::pair<Unit, const std::vector<Entry>*> units[] = {
      {kConv, &conv}, {kDw, &dw},       {kAct, &act},
      {kLoad, &load}, {kStore, &store}, {kWeights, &weights},
  };
  for (const auto& [unit, entries] : units) {
    SCOPED_TRACE(unit.index + 10 * static_cast<int>(unit.type));
    const FlagOrder& order = orders.at(unit);
    // The sizes must match before the loop, which indexes all three lists by the table's length.
    ASSERT_EQ(order.decs.size(), entries->size());
    ASSERT_EQ(order.incs.size(), entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
      EXPECT_EQ(order.decs[i], (*entries)[i].dec) << i;
      EXPECT_EQ(order.incs[i], (*entries)[i].inc) << i;
    }
  }

  // The olvet1 set derives the same order over its own units.
  const olvet1::FlagOrders twin = ModuleFlagOrder<olvet1::Olvet1Set>(OneOfEach());
  EXPECT_EQ(twin.at({Mod::Act, 0}).decs.size(), 7u);
  // Index 4 is the external buffer entry, after the four data memory partners, as in the load
  // table above.
  EXPECT_EQ(twin.at({Mod::LoadTile, 0}).incs[4],
            (olvet1::Sema{{Mod::LoadTile, 0}, {Mod::StoreTile, 0},
                          {MemType::ExternalDataBuf, 0}, WAR}));
}

TEST(FlagOrder, SeveralUnitsOfAKind) {
  // Two act units are partners on the data memory both ways; two convolution
  // units behind one act unit both write its AccMem 0.
  const FlagOrders orders = ModuleFlagOrder<VynSet>(SmallArch({2, 0, 1, 1, 1, 1}));
  const std::vector<Sema>& act = orders.at(kAct).decs;
  const Unit conv1{Mod::Convolution, 1};
  ASSERT_EQ(act.size(), 7u);
  // Bits 0-3 go to the data memory partners (conv 0, conv 1, store, load), so the accumulator
  // entries start at 4 and the weight entry is left with 6.
  EXPECT_EQ(act[4], (Sema{kConv, kAct, kAcc, RAW}));
  EXPECT_EQ(act[5], (Sema{conv1, kAct, kAcc, RAW}));

  const FlagOrders two_acts = ModuleFlagOrder<VynSet>(SmallArch({2, 0, 2, 1, 1, 1}));
  const Unit act1{Mod::Act, 1};
  const std::vector<Sema>& decs = two_acts.at(kAct).decs;
  // DataMem: writes-to partners (conv 0, conv 1, act 1, store), then
  // reads-from partners (act 1, load); then AccMem 0 from conv 0 only.
  ASSERT_EQ(decs.size(), 8u);
  // Entries 2 and 4 differ only in the dependency type, so that type has to be part of a
  // semaphore's identity.
  EXPECT_EQ(decs[2], (Sema{act1, kAct, kData, WAR}));
  EXPECT_EQ(decs[4], (Sema{act1, kAct, kData, RAW}));
  EXPECT_EQ(decs[6], (Sema{kConv, kAct, kAcc, RAW}));
  // With two convolution units over two act units, each act unit gets one of them and its own
  // AccMem. The index is still 6 because act 1 has act 0 as its partner both ways.
  EXPECT_EQ(two_acts.at(act1).decs[6], (Sema{conv1, act1, {MemType::AccMem, 1}, RAW}));
}

TEST(FlagOrder, FlagBitsFollowTheOrder) {
  const std::vector<Sema> order = {{kAct, kConv, kData, RAW}, {kLoad, kConv, kData, RAW},
                                   {kAct, kConv, kAcc, WAR}};
  SemaMap flags = {{order[0], false}, {order[1], true}, {order[2], true}};
  flags[{kStore, kConv, kData, RAW}] = true;  // outside the order: ignored
  EXPECT_EQ(EncodeFlags(order, flags).to_ullong(), 0b110ull);
  flags[order[1]] = false;
  flags[order[2]] = false;
  EXPECT_TRUE(EncodeFlags(order, flags).none());
  // The erased flag was already false, so this shows that a missing semaphore is an error and is
  // not read as false.
  flags.erase(order[2]);
  EXPECT_THROW(EncodeFlags(order, flags), std::out_of_range);
}

TEST(ConvUnitTraits, AccumulatorPlacement) {
  const int32_t bank = 2048;
  struct Case {
    testing_arch::Units units;
    Unit unit;
    uint32_t acc_mem, base;
  };
  // A slot is two banks, and within a group the convolution units come before the depthwise ones.
  // Convolution 4 is place 1 of group 1: slot 8 + 1 = 9. Depthwise 3 is also place 1 of group 1,
  // after three convolution units: 8 + 3 + 1 = 12. The base keeps counting across groups and does
  // not restart at zero for AccMem 1. Units of other kinds get 0, 0.
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1}, kConv, 0, 0},
      {{1, 1, 1, 1, 1, 1}, kDw, 0, 2 * bank},
      {{2, 0, 1, 1, 1, 1}, {Mod::Convolution, 1}, 0, 2 * bank},
      // Six convolution and four depthwise units behind two act units:
      // groups of 3 + 2 units, 8 slots apart.
      {{6, 4, 2, 1, 1, 1}, {Mod::Convolution, 4}, 1, 9 * 2 * bank},
      {{6, 4, 2, 1, 1, 1}, {Mod::DepthwiseConv, 3}, 1, 12 * 2 * bank},
      {{6, 4, 2, 1, 1, 1}, {Mod::DepthwiseConv, 0}, 0, 3 * 2 * bank},
      {{6, 4, 2, 1, 1, 1}, kAct, 0, 0},
      {{6, 4, 2, 1, 1, 1}, kWeights, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit.index + 10 * static_cast<int>(c.unit.type));
    const auto [acc_mem, base] = ConvUnitTraits(SmallArch(c.units, bank), c.unit);
    EXPECT_EQ(acc_mem, c.acc_mem);
    EXPECT_EQ(base, c.base);
  }
  const olvet1::Unit twin{Mod::DepthwiseConv, 0};
  // OneOfEach takes no bank size here, so this expectation holds only while its own bank size
  // equals the 2048 above.
  EXPECT_EQ(olvet1::ConvUnitTraits(OneOfEach(), twin), (std::pair<uint32_t, uint32_t>{0, 2 * bank}));

  // Fewer convolution units than act units leave a group empty.
  EXPECT_THROW(ConvUnitTraits(SmallArch({2, 0, 3, 1, 1, 1}), kConv), std::invalid_argument);
}

// Units are grouped by kind, with indices rising inside each kind, so adding a unit shifts every
// later position: the second load unit moves the store unit from 5 to 6.
TEST(GetOrderedUnits, HeaderOrder) {
  const std::vector<Unit> want = {
      {Mod::Convolution, 0}, {Mod::Convolution, 1}, {Mod::DepthwiseConv, 0}, kAct,
      {Mod::LoadTile, 0},    {Mod::LoadTile, 1},    kStore,                  kWeights,
  };
  EXPECT_EQ(GetOrderedUnits<VynSet>(SmallArch({2, 1, 1, 2, 1, 1})), want);
}

}  // namespace
}  // namespace ruvo::vyn

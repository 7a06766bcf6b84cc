/*
 * Pins the printed text and the sort order of units, memories and semaphores. The two are linked:
 * semaphore maps are keyed by the semaphore itself, so its ordering decides both which entries are
 * distinct and the sequence in which they print. Numbers outside the named enumerators are covered
 * too.
 */
#include "vyn/ip-api/units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "vyn/vyn_olvet1/ip-api/units.h"

namespace ruvo::vyn {
namespace {

template <class T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(Units, UnitAndMemoryText) {
  EXPECT_EQ(Text(Unit{Mod::Convolution, 3}), "Convolution<3>");
  EXPECT_EQ(Text(Unit{Mod::LoadWeight, 0}), "LoadWeight<0>");
  // Kinds without a name, above or below the named range, print as Unknown and keep their index.
  EXPECT_EQ(Text(Unit{static_cast<Mod>(9), 7}), "Unknown<7>");
  EXPECT_EQ(Text(Unit{static_cast<Mod>(-1), 2}), "Unknown<2>");
  EXPECT_EQ(Text(Unit{Mod::Act, 0xFFFFFFFF}), "Act<4294967295>");
  EXPECT_EQ(Text(Mem{MemType::AccMem, 1}), "Mem::AccMem<1>");
  EXPECT_EQ(Text(Mem{MemType::ExternalWeightBuf, 0}), "Mem::ExternalWeightBuf<0>");
  EXPECT_EQ(Text(Mem{static_cast<MemType>(5), 4}), "Mem::Unknown<4>");
  EXPECT_EQ(Text(Mem{static_cast<MemType>(-3), 4}), "Mem::Unknown<4>");
  EXPECT_EQ(Text(Mem::DataMem), "Mem::DataMem<0>");
  EXPECT_EQ(Text(Mem::WeightMem), "Mem::WeightMem<0>");

  // The caller's hex flag does not leak into the index.
  std::ostringstream os;
  // In hex, 26 would print as 1a, so the printer has to choose decimal itself.
  os << std::hex << Unit{Mod::StoreTile, 26};
  EXPECT_EQ(os.str(), "StoreTile<26>");
}

TEST(Units, SemaphoreMapText) {
  const Sema conv_to_act{{Mod::Convolution, 0}, {Mod::Act, 1}, {MemType::AccMem, 0}, DepType::RAW};
  const Sema act_to_conv{{Mod::Act, 1}, {Mod::Convolution, 0}, {MemType::AccMem, 0}, DepType::WAR};
  // The kind is cast from 2 instead of using a named enumerator; the text expected for it below is
  // WAR.
  const Sema odd_kind{{Mod::LoadTile, 0}, {Mod::Act, 0}, Mem::DataMem, static_cast<DepType>(2)};

  EXPECT_EQ(Text(SemaMap{}), "()");
  // Disabled entries are skipped entirely, so a map holding only false values prints like an empty
  // one.
  EXPECT_EQ(Text(SemaMap{{conv_to_act, false}, {act_to_conv, false}}), "()");
  EXPECT_EQ(Text(SemaMap{{conv_to_act, true}, {act_to_conv, false}}),
            "(Sema(Convolution<0>,Act<1>,Mem::AccMem<0>,RAW), )");
  // Listed in reverse, yet printed with Convolution first, because the map sorts by the from unit.
  EXPECT_EQ(Text(SemaMap{{act_to_conv, true}, {conv_to_act, true}}),
            "(Sema(Convolution<0>,Act<1>,Mem::AccMem<0>,RAW), "
            "Sema(Act<1>,Convolution<0>,Mem::AccMem<0>,WAR), )");
  EXPECT_EQ(Text(SemaMap{{odd_kind, true}}), "(Sema(LoadTile<0>,Act<0>,Mem::DataMem<0>,WAR), )");

  // The olvet1 set prints the same text.
  const olvet1::Sema twin{{Mod::Convolution, 0}, {Mod::Act, 1}, {MemType::AccMem, 0}, DepType::RAW};
  EXPECT_EQ(Text(olvet1::SemaMap{{twin, true}}),
            "(Sema(Convolution<0>,Act<1>,Mem::AccMem<0>,RAW), )");
}

TEST(Units, Ordering) {
  // Indices compare unsigned, kinds signed.
  EXPECT_LT((Unit{Mod::Act, 0}), (Unit{Mod::Act, std::numeric_limits<uint32_t>::max()}));
  // Compared as unsigned, -1 would become the largest kind and sort last.
  EXPECT_LT((Unit{static_cast<Mod>(-1), 5}), (Unit{Mod::Convolution, 0}));
  // The kind outranks the index: 9 against 0 does not matter once the kinds differ.
  EXPECT_LT((Unit{Mod::Convolution, 9}), (Unit{Mod::DepthwiseConv, 0}));
  EXPECT_LT((Mem{MemType::DataMem, 7}), (Mem{MemType::AccMem, 0}));

  const Unit conv{Mod::Convolution, 0};
  const Unit act{Mod::Act, 0};
  const Sema raw{conv, act, Mem::DataMem, DepType::RAW};
  const Sema war{conv, act, Mem::DataMem, DepType::WAR};
  EXPECT_LT(raw, war);
  // Two semaphores that differ only in their dependency kind must stay separate keys.
  EXPECT_EQ((SemaMap{{raw, true}, {war, true}}).size(), 2u);

  // from decides before to, to before memory, memory before the kind.
  EXPECT_LT((Sema{conv, act, {MemType::ExternalWeightBuf, 9}, DepType::WAR}),
            (Sema{{Mod::Convolution, 1}, conv, Mem::DataMem, DepType::RAW}));
  EXPECT_LT((Sema{act, conv, {MemType::AccMem, 3}, DepType::WAR}),
            (Sema{act, {Mod::LoadTile, 0}, Mem::DataMem, DepType::RAW}));
  // With from and to equal, memory index 0 against 1 settles the order before the kind is looked
  // at.
  EXPECT_LT((Sema{act, conv, {MemType::AccMem, 0}, DepType::WAR}),
            (Sema{act, conv, {MemType::AccMem, 1}, DepType::RAW}));
}

}  // namespace
}  // namespace ruvo::vyn

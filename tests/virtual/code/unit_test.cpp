/*
 * Checks the order in which an architecture's units are listed: grouped by kind with convolutions
 * first, and by rising index within a kind.
 */
#include "virtual/code/unit.h"

#include <gtest/gtest.h>

#include "support/test_arch.h"

namespace ruvo::compile {
namespace {

using vyn::testing_arch::SmallArch;

TEST(GetUnits, ConvolutionsFirstThenEveryKindByIndex) {
  const std::vector<Unit> two_convolutions{
      {Module::CONVOLUTION, 0}, {Module::CONVOLUTION, 1}, {Module::DW_CONVOLUTION, 0},
      {Module::ACT, 0},         {Module::LOAD_TILE, 0},   {Module::STORE_TILE, 0},
      {Module::LOAD_WEIGHT, 0}};
  EXPECT_EQ(GetUnits(SmallArch({2, 1, 1, 1, 1, 1})), two_convolutions);
  // No depthwise unit, two tile loaders.
  const std::vector<Unit> no_depthwise{{Module::CONVOLUTION, 0}, {Module::ACT, 0},
                                       {Module::LOAD_TILE, 0},   {Module::LOAD_TILE, 1},
                                       {Module::STORE_TILE, 0},  {Module::LOAD_WEIGHT, 0}};
  // The 0 drops the depthwise kind from the list, and the 2 yields tile loaders 0 and 1 before the
  // tile store.
  EXPECT_EQ(GetUnits(SmallArch({1, 0, 1, 2, 1, 1})), no_depthwise);
}

}  // namespace
}  // namespace ruvo::compile

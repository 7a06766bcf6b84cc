/*
 * Checks how `ReductionLedger` collects convolutions that read the same data buffer, or the same
 * weight buffer, with the same geometry. `Populate` reads a whole piece of code and fills two
 * separate lists of groups, so one convolution can appear in both.
 */
#include "virtual/scheduling/reduction_ledger.h"

#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"

namespace ruvo::compile {
namespace {

using namespace instructions;
using testing::A;
using testing::CodeBuilder;
using testing::D;
using testing::Id;
using testing::W;
using Groups = std::list<ReductionLedger::Group>;

// Readers differ only in what a case passes in. The height stays at 3, and the shared default
// destination keeps it from playing a part unless a case sets it.
Convolution Reading(buffer::Buffer<buffer::DATA> data, buffer::Buffer<buffer::WEIGHT> weights,
                    int32_t kw = 3, buffer::Buffer<buffer::ACC> dest = A(0, 9)) {
  Convolution conv = testing::ConvInto(dest, data);
  conv.weight_buf = weights;
  conv.kh = 3;
  conv.kw = kw;
  return conv;
}

TEST(ReductionLedger, GroupsReadersOfOneBufferWithOneGeometry) {
  struct Case {
    const char* name;
    std::vector<Convolution> convs;  // ids 0.1, 0.2, ...
    Groups data, weight;
  };
  // A reader without a partner forms no group, as the one with kw 1 in the second case shows. In
  // the last case D(0, 1) comes before D(0, 2) although it is read later, and within D(0, 2) the
  // readers with kw 1 come before those with kw 3.
  const Case cases[] = {
      {"one data buffer, equal keys",
       {Reading(D(0, 1), W(0, 1)), Reading(D(0, 1), W(0, 2))},
       {{Id(0, 1), Id(0, 2)}},
       {}},
      {"a third reader differs in kw",
       {Reading(D(0, 1), W(0, 1)), Reading(D(0, 1), W(0, 2), 1), Reading(D(0, 1), W(0, 3))},
       {{Id(0, 1), Id(0, 3)}},
       {}},
      {"only destinations differ",
       {Reading(D(0, 1), W(0, 1), 3, A(0, 1)), Reading(D(0, 1), W(0, 1), 3, A(0, 2))},
       {{Id(0, 1), Id(0, 2)}},
       {{Id(0, 1), Id(0, 2)}}},
      {"one weight buffer, different data",
       {Reading(D(0, 1), W(0, 5)), Reading(D(0, 2), W(0, 5))},
       {},
       {{Id(0, 1), Id(0, 2)}}},
      {"groups by buffer, then by key",
       {Reading(D(0, 2), W(0, 1), 1), Reading(D(0, 2), W(0, 2)), Reading(D(0, 1), W(0, 3)),
        Reading(D(0, 1), W(0, 4)), Reading(D(0, 2), W(0, 5)), Reading(D(0, 2), W(0, 6), 1)},
       {{Id(0, 3), Id(0, 4)}, {Id(0, 1), Id(0, 6)}, {Id(0, 2), Id(0, 5)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeBuilder code;
    for (uint32_t i = 0; i < c.convs.size(); ++i) code.Add(c.convs[i], Id(0, i + 1));
    ReductionLedger ledger;
    ledger.Populate(code.get());
    EXPECT_EQ(ledger.shared_data_groups(), c.data);
    EXPECT_EQ(ledger.shared_weight_groups(), c.weight);
  }
}

TEST(ReductionLedger, DepthwiseConvolutionsNeverGroupAndPopulateStartsAfresh) {
  DWConvolution dw = testing::ConvInto<DWConvolution>(A(0, 1), D(0, 1));
  dw.weight_buf = W(0, 1);
  ReductionLedger ledger;
  // This first code yields a group in both lists, so anything kept from it would show up after the
  // second `Populate`.
  ledger.Populate(CodeBuilder()
                      .Add(Reading(D(0, 1), W(0, 1)), Id(0, 1))
                      .Add(Reading(D(0, 1), W(0, 1)), Id(0, 2))
                      .get());
  // The two depthwise convolutions share both buffers and all settings, so only their kind keeps
  // them from being grouped.
  ledger.Populate(CodeBuilder().Add(dw, Id(0, 1)).Add(dw, Id(0, 2)).get());
  EXPECT_TRUE(ledger.shared_data_groups().empty());
  EXPECT_TRUE(ledger.shared_weight_groups().empty());
}

}  // namespace
}  // namespace ruvo::compile

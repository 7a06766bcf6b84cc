/*
 * Checks which buffers an instruction reads and writes, and how much it writes, for virtual and
 * for lowered instructions. Sources come in three forms: from the variant without null operands,
 * from a single record with them, and as pointers through which a caller can replace an operand in
 * place. Destinations come with a size and without. Most cases turn on operands left null and on
 * convolution chains, where partial sums may pass between units instead of through a buffer.
 */
#include "virtual/code/buffer_accesses.h"

#include <gtest/gtest.h>

#include <string>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::instructions {
namespace {

using buffer::XBuf;
using testing::A;
using testing::D;
using testing::S;
using testing::W;
using Bufs = std::vector<XBuf>;
using Sized = std::vector<SizedBuffer>;

// The field acc stays null, and every destination made from this has size 4 x 8 = 32.
Convolution Conv(InterconnectType type, bool reduct_prev, bool reduct_next) {
  Convolution c;
  c.dest = A(0, 4);
  c.data_buf = D(0, 2);
  c.weight_buf = W(0, 3);
  c.toh = 4;
  c.tow = 8;
  c.interconnect_type = type;
  c.reduct_prev = reduct_prev;
  c.reduct_next = reduct_next;
  return c;
}

// Visiting first picks the overload for the concrete record, which keeps null operands; calling
// GetSources on the variant would drop them.
Bufs RecordSources(const VirtualInstruction& instruction) {
  return std::visit([](const auto& record) { return GetSources(record); }, instruction);
}

TEST(BufferAccesses, SourcesAndDestinations) {
  LoadWeight weights;
  weights.dest = W(0, 1);
  weights.count = 64;
  // Each duplicate is a destination of its own with the full count of 64, not a share of it.
  weights.duplicates = {W(0, 5), W(0, 6)};
  ActResidual residual;
  residual.dest = D(0, 9);
  residual.param_buf = W(0, 1);
  residual.i0_buf = A(0, 2);
  residual.i0h = 2;
  residual.i0w = 3;
  FillTile fill;
  fill.dest = D(0, 8);
  fill.h = 4;
  fill.w = 5;
  MergeSubTiles merge{D(1, 7), {D(1, 3), D(1, 4)}, 4, 8, {}, {}};
  DWConvolution dw;
  dw.dest = A(0, 6);
  // Not null on purpose of the case below: its absence from the sources is due to the chain rule
  // alone.
  dw.acc = A(0, 5);
  dw.data_buf = D(0, 2);
  dw.weight_buf = W(0, 3);
  dw.toh = 2;
  dw.tow = 2;
  dw.reduct_prev = true;
  dw.reduct_next = true;
  dw.interconnect_type = InterconnectType::WideKernel;

  struct Case {
    const char* name;
    VirtualInstruction instruction;
    Bufs sources;  // the union form: null operands dropped
    Sized destinations;
  };
  // With reduct_next the wide interconnect leaves no destination, while SharedWeight still writes
  // A(0, 4). Sizes are height times width, such as 2 x 3 = 6 for the residual. S(0, 0) counts as a
  // source, so a zero id is not null for spill buffers. A dummy load has no dimensions and counts
  // as 1, and a dummy store reports the first of its two buffers only.
  const Case kCases[] = {
      {"conv without acc", Conv(InterconnectType::None, false, false), {D(0, 2), W(0, 3)},
       {{A(0, 4), 32}}},
      {"reduct_next over WideInput", Conv(InterconnectType::WideInput, false, true),
       {D(0, 2), W(0, 3)}, {}},
      {"reduct_next shared", Conv(InterconnectType::SharedWeight, false, true),
       {D(0, 2), W(0, 3)}, {{A(0, 4), 32}}},
      {"dw in the middle of a wide chain", dw, {D(0, 2), W(0, 3)}, {}},
      {"load weight with duplicates", weights, {}, {{W(0, 1), 64}, {W(0, 5), 64}, {W(0, 6), 64}}},
      {"residual without residual input", residual, {W(0, 1), A(0, 2)}, {{D(0, 9), 6}}},
      {"fill from spill slot 0", fill, {S(0, 0)}, {{D(0, 8), 20}}},
      {"merge", merge, {D(1, 3), D(1, 4)}, {{D(1, 7), 32}}},
      {"dummy load", DummyLoad<Buffer<DATA>>{{}, {}, D(0, 3), 0}, {}, {{D(0, 3), 1}}},
      {"dummy store", DummyStore<Buffer<WEIGHT>>{{}, {}, W(0, 3), W(0, 9), 0}, {W(0, 3)}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetSources(c.instruction), c.sources);
    EXPECT_EQ(GetSizedDestinations(c.instruction), c.destinations);
    // The plain list must match the sized one in content and order.
    Bufs destinations;
    for (const auto& [buf, size] : c.destinations) destinations.push_back(buf);
    EXPECT_EQ(GetDestinations(c.instruction), destinations);
  }
}

TEST(BufferAccesses, RecordFormKeepsNullOperandsAndTheChainRuleDropsAcc) {
  EXPECT_EQ(RecordSources(Conv(InterconnectType::None, false, false)),
            (Bufs{A(0, 0), D(0, 2), W(0, 3)}));
  // A previous unit in the chain is not enough to drop acc: SharedData keeps the null entry, and
  // only the wide form in the next check removes it.
  EXPECT_EQ(RecordSources(Conv(InterconnectType::SharedData, true, false)),
            (Bufs{A(0, 0), D(0, 2), W(0, 3)}));
  EXPECT_EQ(RecordSources(Conv(InterconnectType::WideKernel, true, false)),
            (Bufs{D(0, 2), W(0, 3)}));
}

TEST(BufferAccesses, MutableSourcesPointIntoTheRecord) {
  VirtualInstruction conv = Conv(InterconnectType::None, false, false);
  auto sources = GetMutableSources(conv);
  // The null acc is counted too, so the positions stay fixed as acc, data and weight.
  ASSERT_EQ(sources.size(), 3u);
  auto& record = std::get<Convolution>(conv);
  EXPECT_EQ(std::get<Buffer<ACC>*>(sources[0]), &record.acc);
  EXPECT_EQ(std::get<Buffer<DATA>*>(sources[1]), &record.data_buf);
  EXPECT_EQ(std::get<Buffer<WEIGHT>*>(sources[2]), &record.weight_buf);
  *std::get<Buffer<DATA>*>(sources[1]) = D(0, 20);
  // Writing through the pointer changed the instruction itself, not a copy.
  EXPECT_EQ(record.data_buf, D(0, 20));

  VirtualInstruction fill = FillTile{};
  // The spill slot that GetSources reports for a fill is not offered for replacement.
  EXPECT_TRUE(GetMutableSources(fill).empty());
  VirtualInstruction load = DummyLoad<Buffer<WEIGHT>>{};
  EXPECT_TRUE(GetMutableSources(load).empty());
  // The same buffer twice gives two pointers, one for each position, so both can be replaced
  // separately.
  VirtualInstruction merge = MergeSubTiles{D(1, 7), {D(1, 3), D(1, 3)}, 4, 8, {}, {}};
  auto inputs = GetMutableSources(merge);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(std::get<Buffer<DATA>*>(inputs[1]), &std::get<MergeSubTiles>(merge).inputs[1]);
}

// Its source can be read through GetSources but not replaced: the request is refused by an
// exception, not answered with an empty list.
TEST(BufferAccesses, DummyStoreHasNoMutableSources) {
  VirtualInstruction store = DummyStore<Buffer<DATA>>{};
  try {
    GetMutableSources(store);
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "MutableSources() is unsupported for DummyStore");
  }
}

TEST(BufferAccesses, SizesAreProductsInSixtyFourBits) {
  LoadTile load;
  load.dest = D(0, 1);
  // The product 65536 x 65536 is 2^32, too large for 32 bits, so the factors must be widened
  // before they are multiplied.
  load.h = 65536;
  load.w = 65536;
  EXPECT_EQ(GetSizedDestinations(load), (Sized{{D(0, 1), int64_t{1} << 32}}));
}

TEST(BufferAccesses, LoweredRecords) {
  struct Case {
    LoweredInstruction instruction;
    Bufs sources;
    Sized destinations;
  };
  // A pipeline's size comes from the first input, 2 x 4 = 8, and a scale's from its output, 3 x 5
  // = 15; duplicates get the same size as the main destination. The null D(0, 0) as second input
  // is dropped, and D(0, 2) in the next case is kept.
  const Case cases[] = {
      {BiasAddSetup{.buf = W(0, 1)}, {W(0, 1)}, {}},
      {ActivationSetup{.buf = W(0, 1)}, {W(0, 1)}, {}},
      // An unused branch names the null weight buffer, which is no source.
      {RequantizeSetup{.buf = W(0, 0)}, {}, {}},
      {ScaleSetup{.buf = W(0, 2)}, {W(0, 2)}, {}},
      {RunPipeline{.dest = D(0, 3), .input0 = A(0, 1), .input1 = D(0, 0), .i0H = 2, .i0W = 4,
                   .dup = {D(0, 4)}},
       {A(0, 1)},
       {{D(0, 3), 8}, {D(0, 4), 8}}},
      {RunPipeline{.dest = D(0, 3), .input0 = A(0, 1), .input1 = D(0, 2), .i0H = 1, .i0W = 1},
       {A(0, 1), D(0, 2)},
       {{D(0, 3), 1}}},
      {RunScale{.dest = D(0, 5), .input = D(0, 6), .oH = 3, .oW = 5, .duplicates = {D(0, 7)}},
       {D(0, 6)},
       {{D(0, 5), 15}, {D(0, 7), 15}}},
      {StoreTile{.databuf = D(0, 8)}, {D(0, 8)}, {}},
  };
  for (const Case& c : cases) {
    // The index in the message tells which alternative of the variant failed.
    EXPECT_EQ(GetSources(c.instruction), c.sources) << c.instruction.index();
    EXPECT_EQ(GetSizedDestinations(c.instruction), c.destinations) << c.instruction.index();
  }
  LoweredInstruction run = RunPipeline{.input0 = A(0, 1), .input1 = D(0, 2)};
  // Both inputs are offered in order, so the write to position 1 must show up in input1.
  const auto fields = GetMutableSources(run);
  ASSERT_EQ(fields.size(), 2u);
  *std::get<Buffer<DATA>*>(fields[1]) = D(0, 9);
  EXPECT_EQ(std::get<RunPipeline>(run).input1, D(0, 9));
}

}  // namespace
}  // namespace ruvo::compile::instructions

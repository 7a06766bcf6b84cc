/*
 * Fixes the exact text printed for instructions, ids and interconnect types. One table holds a
 * record of each kind next to its full line, and a second one checks the part of a convolution
 * line that appears when it belongs to a reduction. Most lines open with the batch and b0 in
 * brackets, then the instruction's own id, then the kind with its fields. Any change of a label, a
 * separator or the field order in the printers shows up here.
 */
#include "virtual/code/instruction_printers.h"

#include <gtest/gtest.h>

#include <string>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::instructions {
namespace {

using testing::A;
using testing::D;
using testing::Id;
using testing::S;
using testing::Text;
using testing::W;

TEST(InstructionText, IdsAndInterconnectTypes) {
  // Both halves of an instruction id are unsigned, so the largest value prints as 4294967295 and
  // not as -1.
  EXPECT_EQ(to_string(Id(0xFFFFFFFFu, 1)), "4294967295.1");
  EXPECT_EQ(to_string(Id(2, 0xFFFFFFFFu)), "2.4294967295");
  EXPECT_EQ(Text(Id(0, 0)), "0.0");
  const char* const kWords[] = {"None", "SharedData", "SharedWeight", "WideInput", "WideKernel"};
  for (int32_t value = 0; value < 5; ++value) {
    EXPECT_EQ(Text(static_cast<InterconnectType>(value)), kWords[value]);
  }
  // A value outside the five named ones prints a placeholder.
  EXPECT_EQ(Text(static_cast<InterconnectType>(7)), "?? IC type");
}

// Base convolution shared by the tests below. The accumulator, the lock group and the reduction
// fields keep their defaults, so a test sets just those it is about.
Convolution Conv() {
  Convolution c;
  c.dest = A(0, 1);
  c.data_buf = D(0, 2);
  c.weight_buf = W(0, 3);
  c.toh = 8;
  c.tow = 16;
  c.tih = 10;
  c.tiw = 18;
  c.tpad = 1;
  c.lpad = 1;
  c.kh = 3;
  c.kw = 3;
  c.ys = 1;
  c.xs = 1;
  c.id = Id(0, 5);
  c.b0 = Id(0, 5);
  c.dil_h = 1;
  c.dil_w = 1;
  c.inStride = 18;
  return c;
}

TEST(InstructionText, OneLinePerKind) {
  // Batch 1 and b0 0.4 give the opening "[1 0.4]". The 0 after the count does not appear in the
  // line.
  LoadWeight weights{W(0, 3), 128, 64, 0, Id(0, 4), Id(0, 4), 1, {W(0, 5), W(0, 6)}};
  // The last three values are the wkm fields. They are printed after the closing parenthesis, and
  // the line of the load above, which leaves them unset, has no such part.
  LoadWeight wide{W(0, 1), 0, 9, 0, Id(0, 1), {}, 0, {}, 2, 3, 4};
  LoadTile fill_load;
  fill_load.dest = D(0, 2);
  fill_load.addr = 4096;
  fill_load.h = 8;
  fill_load.w = 16;
  fill_load.d = 32;
  fill_load.stride = 64;
  // Printed just when true, so the copy below loses the whole is_fill entry. The duplicate flag is
  // printed either way, as 1 or 0.
  fill_load.is_fill = true;
  fill_load.duplicate = true;
  fill_load.id = Id(0, 7);
  fill_load.b0 = Id(0, 7);
  LoadTile load = fill_load;
  load.is_fill = false;
  load.duplicate = false;
  load.duplicates = {D(0, 3)};
  // The closing 20 and 3 come out as stride and offset.
  FillTile fill{D(0, 4), S(0, 2), 8, 16, {}, Id(0, 9), {}, 0, 20, 3};
  StoreTile spill_store{D(0, 4), 512, 8, 16, 64, {}, true, Id(0, 10), {}};
  StoreTile store = spill_store;
  // Removes is_spill from the line, in the same way as is_fill for loads.
  store.is_spill = false;
  SpillTile spill{S(0, 1), D(0, 4), 8, 16, {}, Id(0, 11), {}};
  Convolution grouped = Conv();
  // These four fields are printed after the closing parenthesis, and also when they hold their
  // defaults, as the plain convolution shows.
  grouped.lock_group = 2;
  grouped.w_ord = 3;
  grouped.d_ord = 4;
  grouped.wait_for_idle = true;
  DWConvolution dw;
  dw.dest = A(0, 1);
  dw.acc = A(0, 2);
  dw.data_buf = D(0, 2);
  dw.weight_buf = W(0, 3);
  dw.toh = 4;
  dw.tow = 4;
  dw.tih = 6;
  dw.tiw = 6;
  dw.tpad = 1;
  dw.lpad = 1;
  dw.kh = 3;
  dw.kw = 3;
  dw.ys = 1;
  dw.xs = 1;
  // The line has two entries labelled acc: the accumulator buffer, A0.2, and later this flag,
  // printed as 1.
  dw.accumulate = true;
  dw.id = Id(0, 6);
  dw.dil_h = 1;
  dw.dil_w = 1;
  dw.inStride = 6;
  dw.isub_off = 2;
  ActRegular act;
  act.dest = D(0, 5);
  act.param_buf = W(0, 4);
  act.i0_buf = A(0, 1);
  act.i0H = 8;
  act.i0W = 16;
  act.id = Id(0, 8);
  act.b0 = Id(0, 8);
  act.out_stride = 16;
  // In order: activation type 2, zero points 1, -3, 4 and 5, a flag that is not printed, then the
  // offsets 0, 1, 2, 3 and -1.
  act.impl = ActRegularImpl{2, 1, -3, 4, 5, true, 0, 1, 2, 3, -1};
  ActRegular act_olvet1 = act;
  // This variant has one input and one output zero point and a single req_off. The line still
  // begins with ActRegular, so the labels alone tell the two apart.
  act_olvet1.impl = ActRegularOlvet1Impl{1, 2, 3, false, 0, 1, 2, -1};
  act_olvet1.duplicates = {D(0, 9)};
  ActResidual residual;
  residual.dest = D(0, 6);
  residual.param_buf = W(0, 4);
  residual.i0_buf = A(0, 1);
  residual.i1_buf = D(0, 3);
  residual.i0h = 8;
  residual.i0w = 16;
  residual.id = Id(0, 9);
  residual.out_stride = 32;
  residual.osub_off = 16;
  // The printed zero points are 1, 3 and 5, with 2, 4 and 6 beside them in the record. Printing a
  // neighbouring field by mistake would therefore change the line.
  residual.impl = ActResidualImpl{8, 32, 2, 1, 2, 3, 4, 5, 6, 7, true, 16, 0, 1, 2, 3, 4, -1, true};
  ActResidual residual_olvet1 = residual;
  // Has no third zero point and no req2_off, so i2zp and req2_off are missing from its line.
  residual_olvet1.impl = ActResidualOlvet1Impl{8, 32, 2, 1, 2, 3, 4, 7, true, 16, 0, 1, 2, 3, -1, true};
  // The record holds the starts 2 and 3 before the offsets 4 and 5, while the line prints the
  // offsets first. The values 8 and 6 are not printed.
  Upsampling up{D(0, 7), W(0, 5), D(0, 6), 16, 32, 8, 16, 2, 3, 4, 5, 6, {}, Id(0, 10), {}, 0, false, {}};
  // The pair -128 and true ends up as "acc=-128, 1": the second value has no label.
  RunMaxPool pool{D(0, 8), D(0, 7), 4, 8, 9, 17, 17, 0, 0, 1, 3, 3, 2, 2, -128, true, {}, Id(0, 11), {}, 0, {}};
  // Inputs are joined by a bare comma, with one after the last as well. Lists of duplicates use a
  // comma and a space instead.
  MergeSubTiles merge{D(1, 7), {D(1, 3), D(1, 4)}, 4, 8, Id(1, 9), Id(1, 9), 0};

  struct Case {
    VirtualInstruction instruction;
    const char* text;
  };
  // The dummy rows at the end have no batch or id prefix and name a single buffer. For the last
  // store that is D1.2, the first of its two buffers.
  const Case kCases[] = {
      {weights, "[1 0.4] 0.4: LoadWeight(dest=W0.3, buff_addr=128, count=64, duplicates=[W0.5, W0.6, ])"},
      {wide, "[0 0.0] 0.1: LoadWeight(dest=W0.1, buff_addr=0, count=9, duplicates=[]), wkm_idx=2, "
             "wkm_height=3, wkm_width=4"},
      {fill_load, "[0 0.7] 0.7: LoadTile(dest=D0.2, addr=4096, stride=64, h=8, w=16, d=32, "
                  "duplicate=1, is_fill=true, duplicates=[])"},
      {load, "[0 0.7] 0.7: LoadTile(dest=D0.2, addr=4096, stride=64, h=8, w=16, d=32, duplicate=0, "
             "duplicates=[D0.3, ])"},
      {fill, "[0 0.0] 0.9: FillTile(dest=D0.4, spill=S0.2, h=8, w=16, stride=20, offset=3)"},
      {spill_store, "[0 0.0] 0.10: StoreTile(bufferAddr=512, databuf=D0.4, stride=64, h=8, w=16, "
                    "is_spill=true)"},
      {store, "[0 0.0] 0.10: StoreTile(bufferAddr=512, databuf=D0.4, stride=64, h=8, w=16)"},
      {spill, "[0 0.0] 0.11: SpillTile(dest_buf=S0.1, databuf=D0.4, h=8, w=16)"},
      {Conv(), "[0 0.5] 0.5: Conv(dest=A0.1, acc=A0.0, dbuf=D0.2, wbuf=W0.3, toh=8, tow=16, tih=10, "
               "tiw=18, tpad=1, lpad=1, kh=3, kw=3, ys=1, xs=1, acc=0, dil_h=1, dil_w=1, inStride=18, "
               "isub_off=0, is_small=0, is_transposed=0), wait_for_idle=0, lock_group=-1, w_ord=-1, "
               "d_ord=-1"},
      {grouped, "[0 0.5] 0.5: Conv(dest=A0.1, acc=A0.0, dbuf=D0.2, wbuf=W0.3, toh=8, tow=16, tih=10, "
                "tiw=18, tpad=1, lpad=1, kh=3, kw=3, ys=1, xs=1, acc=0, dil_h=1, dil_w=1, "
                "inStride=18, isub_off=0, is_small=0, is_transposed=0), wait_for_idle=1, "
                "lock_group=2, w_ord=3, d_ord=4"},
      {dw, "[0 0.0] 0.6: DepthWiseConv(dest=A0.1, acc=A0.2, dbuf=D0.2, wbuf=W0.3, toh=4, tow=4, "
           "tih=6, tiw=6, tpad=1, lpad=1, kh=3, kw=3, ys=1, xs=1, acc=1, dil_h=1, dil_w=1, "
           "inStride=6, isub_off=2)"},
      {act, "[0 0.8] 0.8: ActRegular(dest=D0.5, param_buf=W0.4, bias_off=0, act_off=1, req0_off=2, "
            "req1_off=3, leaky_offset=-1, i0_buf=A0.1, i0H=8, i0W=16, activationType=2, "
            "input0_zp=1, output0_zp=-3, input1_zp=4, output1_zp=5, out_stride=16, osub_off=0, "
            "duplicates=[])"},
      {act_olvet1, "[0 0.8] 0.8: ActRegular(dest=D0.5, param_buf=W0.4, bias_off=0, act_off=1, "
                   "req_off=2, leaky_offset=-1, i0_buf=A0.1, i0H=8, i0W=16, activationType=1, "
                   "input_zp=2, output_zp=3, out_stride=16, osub_off=0, duplicates=[D0.9, ])"},
      {residual, "[0 0.0] 0.9: ActResidual(dest=D0.6, i0_buf=A0.1, i1_buf=D0.3, param_buf=W0.4, "
                 "i0h=8, i0w=16, i1h=8, i1w=32, i0zp=1, i1zp=3, i2zp=5, out_stride=32, osub_off=16, "
                 "res_in_sub_off=16, b0_off=0, act0_off=1, req0_off=2, req1_off=3, req2_off=4, "
                 "leaky_offset=-1, duplicates=[])"},
      {residual_olvet1, "[0 0.0] 0.9: ActResidual(dest=D0.6, i0_buf=A0.1, i1_buf=D0.3, "
                        "param_buf=W0.4, i0h=8, i0w=16, i1h=8, i1w=32, i0zp=1, i1zp=3, "
                        "out_stride=32, osub_off=16, res_in_sub_off=16, b0_off=0, act0_off=1, "
                        "req0_off=2, req1_off=3, leaky_offset=-1, duplicates=[])"},
      {up, "[0 0.0] 0.10: Upsampling(dest=D0.7, param_buf=W0.5, in_buf=D0.6, oH=16, oW=32, "
           "dim_off_h=4, dim_off_w=5, dim_start_h=2, dim_start_w=3, in_stride=16, duplicates=[])"},
      {pool, "[0 0.0] 0.11: RunMaxPool(dest=D0.8, dbuf=D0.7, toh=4, tow=8, tih=9, tiw=17, tpad=0, "
             "lpad=1, ph=3, pw=3, ys=2, xs=2, acc=-128, 1, duplicates=[])"},
      {merge, "[0 1.9] 1.9: MergeSubTiles(dest=D1.7, inputs=[D1.3,D1.4,], oH=4, oW=8)"},
      {DummyLoad<Buffer<WEIGHT>>{Id(0, 1), {}, W(0, 3), 2}, "DummyLoad(dest=W0.3)"},
      {DummyLoad<Buffer<DATA>>{Id(0, 1), {}, D(1, 2), 2}, "DummyLoad(dest=D1.2)"},
      {DummyStore<Buffer<WEIGHT>>{Id(0, 1), {}, W(0, 3), W(0, 3), 2}, "DummyStore(source=W0.3)"},
      {DummyStore<Buffer<DATA>>{Id(0, 1), {}, D(1, 2), D(1, 5), 2}, "DummyStore(source=D1.2)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Text(c.instruction), c.text);
  }
}

// Checks just the end of the line, where the interconnect type and the reduction position follow
// is_transposed inside the parenthesis. A convolution with a successor only is first, with a
// predecessor only last, and with both in the middle. With neither, as in the table above, both
// words are left out.
TEST(InstructionText, ReductionPartOfAConvolution) {
  struct Case {
    bool prev;
    bool next;
    InterconnectType type;
    const char* tail;
  };
  const Case kCases[] = {
      {false, true, InterconnectType::WideInput,
       "is_transposed=0, WideInput, ReductPosFirst), wait_for_idle=0, lock_group=-1, w_ord=-1, "
       "d_ord=-1"},
      {true, false, InterconnectType::SharedData,
       "is_transposed=0, SharedData, ReductPosLast), wait_for_idle=0, lock_group=-1, w_ord=-1, "
       "d_ord=-1"},
      {true, true, InterconnectType::WideKernel,
       "is_transposed=0, WideKernel, ReductPosMiddle), wait_for_idle=0, lock_group=-1, w_ord=-1, "
       "d_ord=-1"},
  };
  for (const auto& c : kCases) {
    Convolution conv = Conv();
    conv.reduct_prev = c.prev;
    conv.reduct_next = c.next;
    conv.interconnect_type = c.type;
    const std::string text = Text(conv);
    const std::string tail = c.tail;
    // Stops the test before the subtraction below can wrap around, which would make substr throw
    // instead of giving a readable failure.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

}  // namespace
}  // namespace ruvo::compile::instructions

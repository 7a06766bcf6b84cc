/*
 * Pins the default values and the exact printed text of the instruction records in both sets, then
 * checks how they copy, move and sit in a variant. Each record is streamed through one helper and
 * compared with a literal string, so a renamed, reordered or dropped field in a printer shows up
 * as a text mismatch. Records with the same name in the two sets are built side by side, because
 * some differ in their fields or number types while others must print alike. The tests share two
 * constant semaphores and can run in any order.
 */
#include "vyn/ip-api/instructions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::vyn {
namespace {

// A fresh stream for each value keeps formatting flags from carrying over between records.
template <class T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The pair swaps its two ends and its dependency kind, so the two constants are distinct keys when
// they meet in one semaphore map.
const Sema kLoadToAct{{Mod::LoadTile, 0}, {Mod::Act, 0}, Mem::DataMem, DepType::RAW};
const Sema kActToLoad{{Mod::Act, 0}, {Mod::LoadTile, 0}, Mem::DataMem, DepType::WAR};

TEST(Instructions, ConvolutionDefaultsAndText) {
  const Convolution conv;
  // The lock group starts with all 32 bits set, not at zero. This field, the counts, the ordinals
  // and is_small are checked by value because the expected text below does not contain them.
  EXPECT_EQ(conv.lock_group, 0xFFFFFFFFu);
  EXPECT_EQ(conv.d_count, 1u);
  EXPECT_EQ(conv.w_count, 1u);
  EXPECT_EQ(conv.d_ord, 0u);
  EXPECT_EQ(conv.w_ord, 0u);
  EXPECT_FALSE(conv.is_small);
  // With nothing assigned, flags print as 0 and empty semaphore maps as "()".
  EXPECT_EQ(Text(conv),
            "Convolution(output_addr=0, output_height=0, output_width=0, input_addr=0, "
            "input_height=0, input_width=0, input_stride=0, top_pad=0, left_pad=0, "
            "weight_addr=0, kernel_height=0, kernel_width=0, x_stride=0, y_stride=0, "
            "accumulate=0, is_transposed=0, zero_point=0, signed_input=0, wait_for_idle=0, "
            "chain_position=0, reduct_mode=0, reduct_sync_fix=0, decs=(), incs=())");

  // The olvet1 record has the same defaults, but its text goes straight from accumulate to
  // zero_point, with no is_transposed between them.
  const olvet1::Convolution twin;
  EXPECT_EQ(twin.lock_group, 0xFFFFFFFFu);
  EXPECT_EQ(twin.d_count, 1u);
  EXPECT_EQ(twin.w_count, 1u);
  EXPECT_EQ(Text(twin),
            "Convolution(output_addr=0, output_height=0, output_width=0, input_addr=0, "
            "input_height=0, input_width=0, input_stride=0, top_pad=0, left_pad=0, "
            "weight_addr=0, kernel_height=0, kernel_width=0, x_stride=0, y_stride=0, "
            "accumulate=0, zero_point=0, signed_input=0, wait_for_idle=0, "
            "chain_position=0, reduct_mode=0, reduct_sync_fix=0, decs=(), incs=())");
}

TEST(Instructions, ConvolutionFieldsInPrintOrder) {
  Convolution conv;
  // The values 1 to 14 follow the print order, so a printer that swaps two of these fields gives a
  // visibly wrong number.
  conv.output_addr = 1;
  conv.output_height = 2;
  conv.output_width = 3;
  conv.input_addr = 4;
  conv.input_height = 5;
  conv.input_width = 6;
  conv.input_stride = 7;
  conv.top_pad = 8;
  conv.left_pad = 9;
  conv.weight_addr = 10;
  conv.kernel_height = 11;
  conv.kernel_width = 12;
  conv.x_stride = 13;
  conv.y_stride = 14;
  conv.accumulate = true;
  // The largest 32-bit value must come out as 4294967295; a signed field would print -1.
  conv.zero_point = 4294967295u;
  conv.signed_input = true;
  // Set to a non-default value although it must not show: the expected text has neither is_small
  // nor the lock_group assigned below.
  conv.is_small = true;
  conv.wait_for_idle = true;
  conv.is_transposed = true;
  conv.chain_position = 3;
  conv.reduct_mode = 2;
  conv.reduct_sync_fix = 1;
  conv.lock_group = 7;
  // One enabled entry is enough to show the list format, in which a comma and a space follow each
  // entry, even the last one before the closing bracket.
  conv.decs = {{kLoadToAct, true}};
  EXPECT_EQ(Text(conv),
            "Convolution(output_addr=1, output_height=2, output_width=3, input_addr=4, "
            "input_height=5, input_width=6, input_stride=7, top_pad=8, left_pad=9, "
            "weight_addr=10, kernel_height=11, kernel_width=12, x_stride=13, y_stride=14, "
            "accumulate=1, is_transposed=1, zero_point=4294967295, signed_input=1, "
            "wait_for_idle=1, chain_position=3, reduct_mode=2, reduct_sync_fix=1, "
            "decs=(Sema(LoadTile<0>,Act<0>,Mem::DataMem<0>,RAW), ), incs=())");
}

TEST(Instructions, RecordTexts) {
  LoadTile load;
  load.local_addr = {16, 4};
  load.ddr_offset = 100;
  load.tile_height = 2;
  load.tile_width = 3;
  load.tile_depth = 0;
  // The stride printed for a tile is the field named stride, here 5. The 99 must not turn up
  // anywhere in the text.
  load.local_stride = 99;
  load.stride = 5;
  load.duplicate = true;
  // Only entries whose value is true are printed. The Act to LoadTile semaphore appears under
  // incs, while the second entry is in the map with false and leaves no trace.
  load.incs = {{kActToLoad, true}, {kLoadToAct, false}};

  StoreTile store;
  // A store has a single local address, printed as a bare 8, whereas the load above holds a list
  // and prints [16, 4].
  store.local_addr = 8;
  store.stride = 6;

  LoadWeight weights;
  weights.ddr_offset = 9;
  weights.count = 10;

  RequantizeSetup requantize;
  requantize.slot_selector = 1;
  requantize.weight_addr = 2;
  // Both zero points are signed in this set, so -128 prints unchanged.
  requantize.input_zero_point = -128;
  requantize.output_zero_point = 127;

  olvet1::RequantizeSetup requantize_olvet1;
  requantize_olvet1.slot_selector = 1;
  requantize_olvet1.enable_flag = true;
  requantize_olvet1.weight_addr = 2;
  // The olvet1 field is unsigned, so -128 wraps to 4294967296 - 128 = 4294967168, and that is the
  // number expected in its text.
  requantize_olvet1.input_zero_point = static_cast<uint32_t>(-128);

  ActivationSetup activation;
  activation.weight_addr = 3;
  activation.activation_type = 7;
  // The olvet1 variant also prints enable_flag, left at its default of 0 here; the record above
  // has no such column.
  olvet1::ActivationSetup activation_olvet1;
  activation_olvet1.weight_addr = 3;
  activation_olvet1.activation_type = 1;

  ScaleSetup scale;
  scale.weight_addr = 1;
  // Negative selector, start and offset values show that these fields print as signed numbers.
  scale.dimension_selector = -1;
  scale.dimension_start = -2;
  scale.dimension_size = 3;
  scale.dimension_offset = -4;

  RunPipeline pipeline;
  pipeline.pattern_selector = 4;
  pipeline.output_addr = {7};
  // Assigned early but printed after signed_output: the text follows the printer's order, not the
  // order of assignment.
  pipeline.output_stride = 9;
  pipeline.input0_addr = 1;
  pipeline.input0_height = 2;
  pipeline.input0_width = 3;
  pipeline.input1_addr = 4;
  pipeline.input1_height = 5;
  pipeline.input1_width = 6;
  pipeline.signed_output = true;

  RunScale run_scale;
  run_scale.output_addr = {1, 2};
  run_scale.output_height = 3;
  run_scale.output_width = 4;
  run_scale.input_addr = 5;
  run_scale.input_stride = 6;

  RunMaxPool pool;
  pool.output_height = 1;
  pool.x_stride = 2;
  pool.y_stride = 3;
  pool.pad_value = 128;
  pool.signed_input = true;

  DepthwiseConv dw;
  dw.kernel_height = 3;
  // As with Convolution, is_small is set but does not appear in the text.
  dw.is_small = true;
  dw.wait_for_idle = true;

  // Each pair holds the printed text and the wanted text. The left side is built when the table is
  // initialised, so a record has to be complete before this point; later changes to it would not
  // be seen.
  const std::pair<std::string, std::string> cases[] = {
      {Text(load),
       "LoadTile(local_addr=[16, 4], ddr_offset=100, tile_height=2, tile_width=3, tile_depth=0, "
       "stride=5, decs=(), incs=(Sema(Act<0>,LoadTile<0>,Mem::DataMem<0>,WAR), ))"},
      {Text(LoadTile{}),
       "LoadTile(local_addr=[], ddr_offset=0, tile_height=0, tile_width=0, tile_depth=0, "
       "stride=0, decs=(), incs=())"},
      {Text(store),
       "StoreTile(local_addr=8, ddr_offset=0, tile_height=0, tile_width=0, stride=6, decs=(), "
       "incs=())"},
      {Text(weights), "LoadWeight(dest_addr=[], ddr_offset=9, count=10, decs=(), incs=())"},
      {Text(BiasAddSetup{true, 12, {}, {}}),
       "BiasAddSetup(enable_flag=1, weight_addr=12, decs=(), incs=())"},
      {Text(activation), "ActivationSetup(weight_addr=3, activation_type=7, decs=(), incs=())"},
      {Text(activation_olvet1),
       "ActivationSetup(enable_flag=0, weight_addr=3, activation_type=1, decs=(), incs=())"},
      {Text(requantize),
       "RequantizeSetup(slot_selector=1, weight_addr=2, input_zero_point=-128, "
       "output_zero_point=127, decs=(), incs=())"},
      {Text(requantize_olvet1),
       "RequantizeSetup(slot_selector=1, enable_flag=1, weight_addr=2, "
       "input_zero_point=4294967168, output_zero_point=0, decs=(), incs=())"},
      {Text(scale),
       "ScaleSetup(weight_addr=1, dimension_selector=-1, dimension_start=-2, dimension_size=3, "
       "dimension_offset=-4, decs=(), incs=())"},
      {Text(pipeline),
       "RunPipeline(pattern_selector=4, output_addr=[7], input0_addr=1, input0_height=2, "
       "input0_width=3, input1_addr=4, input1_height=5, input1_width=6, signed_output=1, "
       "output_stride=9, decs=(), incs=())"},
      {Text(run_scale),
       "RunScale(output_addr=[1, 2], output_height=3, output_width=4, input_addr=5, "
       "input_stride=6, signed_input=0, decs=(), incs=())"},
      {Text(pool),
       "RunMaxPool(output_addr=[], output_height=1, output_width=0, input_addr=0, "
       "input_height=0, input_width=0, input_stride=0, top_pad=0, left_pad=0, pool_height=0, "
       "pool_width=0, x_stride=2, y_stride=3, pad_value=128, signed_input=1, decs=(), incs=())"},
      {Text(dw),
       "DepthwiseConv(output_addr=0, output_height=0, output_width=0, input_addr=0, "
       "input_height=0, input_width=0, input_stride=0, top_pad=0, left_pad=0, weight_addr=0, "
       "kernel_height=3, kernel_width=0, x_stride=0, y_stride=0, accumulate=0, zero_point=0, "
       "signed_input=0, wait_for_idle=1, decs=(), incs=())"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // The shared records print the same text in the olvet1 set.
  olvet1::RunPipeline pipeline_olvet1;
  // Takes the same values as the pipeline record above, so the two texts can be compared directly
  // without a second literal.
  pipeline_olvet1.pattern_selector = 4;
  pipeline_olvet1.output_addr = {7};
  pipeline_olvet1.output_stride = 9;
  pipeline_olvet1.input0_addr = 1;
  pipeline_olvet1.input0_height = 2;
  pipeline_olvet1.input0_width = 3;
  pipeline_olvet1.input1_addr = 4;
  pipeline_olvet1.input1_height = 5;
  pipeline_olvet1.input1_width = 6;
  pipeline_olvet1.signed_output = true;
  EXPECT_EQ(Text(pipeline_olvet1), Text(pipeline));
}

// Records own their address lists and semaphore maps, so a change to a copy must not reach the
// record it was made from.
TEST(Instructions, ValueSemantics) {
  LoadTile load;
  load.local_addr = {1, 2};
  load.decs = {{kLoadToAct, true}};
  LoadTile copy = load;
  EXPECT_EQ(copy, load);
  copy.local_addr.push_back(3);
  // Indexing with a new key adds a second entry, even though its value is false. The original must
  // still hold one entry and two addresses.
  copy.decs[kActToLoad] = false;
  EXPECT_NE(copy, load);
  EXPECT_EQ(load.local_addr.size(), 2u);
  EXPECT_EQ(load.decs.size(), 1u);

  // Only the target is examined after the move. Its three addresses are the copied 1 and 2 plus
  // the 3 pushed above.
  LoadTile moved = std::move(copy);
  EXPECT_EQ(moved.local_addr.size(), 3u);

  Instruction instruction = load;
  // These indices fix the order of the variant's alternatives, counted from zero. Inserting or
  // moving a record type shifts them, which affects code that selects by index.
  EXPECT_EQ(instruction.index(), 2u);
  EXPECT_EQ(Instruction(RunMaxPool{}).index(), 11u);
  EXPECT_EQ(olvet1::Instruction(olvet1::RequantizeSetup{}).index(), 7u);
}

}  // namespace
}  // namespace ruvo::vyn

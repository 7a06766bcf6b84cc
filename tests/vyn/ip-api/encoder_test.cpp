#include "vyn/ip-api/encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_arch.h"
#include "vyn/ip-api/flag_order.h"
#include "vyn/vyn_olvet1/ip-api/encoder.h"
#include "vyn/vyn_olvet1/ip-api/flag_order.h"

namespace ruvo::vyn {
namespace {

using testing_arch::kAct;
using testing_arch::kConv;
using testing_arch::OneOfEach;
using testing_arch::SmallArch;

uint32_t ReadLe32(const std::vector<uint8_t>& image, size_t at) {
  return uint32_t{image.at(at)} | uint32_t{image.at(at + 1)} << 8 |
         uint32_t{image.at(at + 2)} << 16 | uint32_t{image.at(at + 3)} << 24;
}

// The header pair of header position `slot`.
std::pair<uint32_t, uint32_t> HeaderPair(const std::vector<uint8_t>& image, size_t slot) {
  return {ReadLe32(image, 8 * slot), ReadLe32(image, 8 * slot + 4)};
}

std::vector<uint32_t> WordsAt(const std::vector<uint8_t>& image, size_t offset, size_t count) {
  std::vector<uint32_t> words;
  for (size_t k = 0; k < count; ++k) words.push_back(ReadLe32(image, offset + 4 * k));
  return words;
}

// A semaphore map holding every semaphore of `order`, bit i of `bits` giving
// entry i (the form the synchronisation pass hands over).
template <class Sema>
std::map<Sema, bool> FlagMap(const std::vector<Sema>& order, uint64_t bits) {
  std::map<Sema, bool> flags;
  for (size_t i = 0; i < order.size(); ++i) flags[order[i]] = (bits >> i) & 1;
  return flags;
}

// Sets both semaphore maps of a record from the unit's flag order.
template <class Set, class Record>
Record WithFlags(Record record, const Arch& arch, const BasicUnit<Set>& unit, uint64_t decs,
                 uint64_t incs) {
  const BasicFlagOrder<Set> order = ModuleFlagOrder<Set>(arch).at(unit);
  record.decs = FlagMap(order.decs, decs);
  record.incs = FlagMap(order.incs, incs);
  return record;
}

// The words of the first instruction of a single-unit program.
template <class Encoder, class Unit, class Record>
std::vector<uint32_t> EncodeOne(const Arch& arch, const Unit& unit, const Record& record,
                                size_t words) {
  const Encoder encoder(arch);
  const std::vector<uint8_t> image = encoder({{unit, {record}}});
  EXPECT_EQ(image.size(), 8192u);
  return WordsAt(image, 4096, words);
}

const olvet1::Unit kConvOlvet1{Mod::Convolution, 0};
const olvet1::Unit kActOlvet1{Mod::Act, 0};

TEST(Encoder, ImageLayout) {
  const Arch arch = OneOfEach();
  const Encoder encoder(arch);

  const std::vector<uint8_t> empty = encoder({});
  EXPECT_EQ(empty, std::vector<uint8_t>(4096, 0));

  LoadTile load;
  load.local_addr = {1};
  StoreTile store;
  const Unit load_unit{Mod::LoadTile, 0};
  const Unit store_unit{Mod::StoreTile, 0};
  const Convolution conv = WithFlags(Convolution{}, arch, kConv, 0, 0);
  const Program program = {
      {kConv, {conv, conv, conv}},
      {kAct, {}},
      {load_unit, {WithFlags(load, arch, load_unit, 0, 0)}},
      {store_unit, {WithFlags(store, arch, store_unit, 0, 0)}},
  };
  const std::vector<uint8_t> image = encoder(program);

  // Six units: a 48-byte header at positions conv, depthwise, act, tile-load,
  // tile-store, weight-load. Convolution words are 134 bits, so 256 wide:
  // three take 96 bytes at 4096. The act list is empty: its offset is where
  // the next stream starts. The tile-store stream precedes the tile-load one.
  ASSERT_EQ(image.size(), 16384u);
  EXPECT_EQ(HeaderPair(image, 0), (std::pair<uint32_t, uint32_t>{4096, 3}));
  EXPECT_EQ(HeaderPair(image, 1), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(HeaderPair(image, 2), (std::pair<uint32_t, uint32_t>{8192, 0}));
  EXPECT_EQ(HeaderPair(image, 3), (std::pair<uint32_t, uint32_t>{12288, 1}));
  EXPECT_EQ(HeaderPair(image, 4), (std::pair<uint32_t, uint32_t>{8192, 1}));
  EXPECT_EQ(HeaderPair(image, 5), (std::pair<uint32_t, uint32_t>{0, 0}));
  for (size_t at = 48; at < 4096; ++at) ASSERT_EQ(image[at], 0) << at;
  for (size_t at = 4096 + 96; at < 8192; ++at) ASSERT_EQ(image[at], 0) << at;
  // A convolution with every field zero but its default lock group (unit 0)
  // and its counts: all zero bits.
  EXPECT_EQ(WordsAt(image, 4096, 24), std::vector<uint32_t>(24, 0));
  // The tile load: one address (count 0), depth defaults to 32 channels at bit 70.
  EXPECT_EQ(WordsAt(image, 12288, 4), (std::vector<uint32_t>{0x2, 0, 0x800, 0}));

  EXPECT_EQ(encoder(program), image);  // no state carried between calls
}

TEST(Encoder, ConvolutionWords) {
  const Arch arch = SmallArch();
  // Layout: mode 0, lock_group 2, output_addr 4, output_height 16,
  // output_width 23, input_addr 31, d_ord 46, d_count 48, input_height 50,
  // input_width 57, input_stride 65, top_pad 72, left_pad 75, weight_addr 78,
  // w_ord 92, w_count 94, kernel_height 96, kernel_width 99, y_stride 102,
  // x_stride 105, accumulate 108, zero_point 109, signed_input 117,
  // is_small 118, wait_for_idle 119, chain_position 120, reduct_mode 122,
  // reduct_sync_fix 124, decs 126 (5 flags), incs 131: 136 bits, 256 wide.
  EXPECT_EQ(ConvLayout(arch, VynEncoding::kWidths, 5).size(), 136);
  EXPECT_EQ(ConvLayout(arch, olvet1::Olvet1Encoding::kWidths, 5).size(), 135);

  auto fill = [](auto conv) {
    conv.lock_group = 3;
    conv.output_addr = 0xABC;
    conv.output_height = 5;
    conv.output_width = 0x81;
    conv.input_addr = 0x4001;
    conv.d_ord = 1;
    conv.d_count = 3;
    conv.input_height = 0x7F;
    conv.input_width = 0x1FF;  // one bit too wide: input_stride stays 0
    conv.top_pad = 5;
    conv.left_pad = 2;
    conv.weight_addr = 0x3FFF;
    conv.kernel_height = 3;
    conv.kernel_width = 1;
    conv.y_stride = 2;
    conv.x_stride = 1;
    conv.accumulate = true;
    conv.zero_point = 0x80;
    conv.signed_input = true;
    conv.wait_for_idle = true;
    conv.chain_position = 3;
    conv.reduct_mode = 1;
    conv.reduct_sync_fix = 2;
    return conv;
  };
  Convolution conv = fill(WithFlags(Convolution{}, arch, kConv, 0b10001, 0b01000));
  conv.is_transposed = true;
  EXPECT_EQ((EncodeOne<Encoder>(arch, kConv, conv, 8)),
            (std::vector<uint32_t>{0xC085ABCE, 0xFFFE6000, 0x0FFFD501, 0x67B0128B, 0x44, 0, 0,
                                   0}));

  // The olvet1 word: a one-bit mode, always 0, so every later field sits one
  // bit lower.
  const olvet1::Convolution twin =
      fill(WithFlags(olvet1::Convolution{}, arch, kConvOlvet1, 0b10001, 0b01000));
  EXPECT_EQ((EncodeOne<olvet1::Encoder>(arch, kConvOlvet1, twin, 8)),
            (std::vector<uint32_t>{0x6042D5E6, 0xFFFF3000, 0x87FFEA80, 0x33D80945, 0x22, 0, 0,
                                   0}));
}

TEST(Encoder, ConvolutionModeAndLockGroup) {
  // Six convolution units, chain of 4: unit 5 derives lock group 1.
  const Arch arch = SmallArch({6, 0, 1, 1, 1, 1});
  const Arch with_depthwise = SmallArch({6, 1, 1, 1, 1, 1});
  const Unit unit5{Mod::Convolution, 5};
  struct Case {
    const char* what;
    const Arch* arch;
    Instruction instruction;
    uint32_t low_nibble;  // mode in bits 0-1, lock group in bits 2-3
  };
  Convolution transposed;
  transposed.is_transposed = true;
  Convolution grouped;
  grouped.lock_group = 2;
  const Case cases[] = {
      {"derived lock group", &arch, Convolution{}, 0b0100},
      {"transposed", &arch, transposed, 0b0110},
      {"explicit lock group", &arch, grouped, 0b1000},
      {"depthwise, no depthwise units", &arch, DepthwiseConv{}, 0b0101},
      {"depthwise with depthwise units", &with_depthwise, DepthwiseConv{}, 0b0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FlagOrder order = ModuleFlagOrder<VynSet>(*c.arch).at(unit5);
    Instruction instruction = c.instruction;
    std::visit(
        [&](auto& record) {
          record.decs = FlagMap(order.decs, 0);
          record.incs = FlagMap(order.incs, 0);
        },
        instruction);
    const std::vector<uint8_t> image = Encoder(*c.arch)({{unit5, {instruction}}});
    const auto [offset, count] = HeaderPair(image, 5);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ReadLe32(image, offset) & 0xF, c.low_nibble);
  }
  // Transposed means nothing to the olvet1 set: its mode is 0 for every
  // convolution and 1 for a depthwise one.
  const olvet1::Unit twin5{Mod::Convolution, 5};
  const olvet1::FlagOrder order = ModuleFlagOrder<olvet1::Olvet1Set>(arch).at(twin5);
  olvet1::DepthwiseConv dw;
  dw.decs = FlagMap(order.decs, 0);
  dw.incs = FlagMap(order.incs, 0);
  const std::vector<uint8_t> image = olvet1::Encoder(arch)({{twin5, {dw}}});
  EXPECT_EQ(ReadLe32(image, HeaderPair(image, 5).first) & 0x7, 0b011u);  // mode 1, lock group 1
}

TEST(Encoder, TileAndWeightWords) {
  const Arch arch = SmallArch();
  const Unit load_unit{Mod::LoadTile, 1};
  const Unit store_unit{Mod::StoreTile, 0};
  const Unit weight_unit{Mod::LoadWeight, 0};

  // Tile load: count 0 (1 bit), two 15-bit addresses from bit 1, ddr_offset
  // 31 (24), tile_height 55 (7), tile_width 62 (8), tile_depth 70 (6),
  // local_stride 76 (8), stride 84 (11), duplicates 95 and 96, decs 97 (4),
  // incs 101: 105 bits, 128 wide.
  LoadTile load = WithFlags(LoadTile{}, arch, load_unit, 0b1000, 0b0001);
  load.local_addr = {0x300, 0x100};  // written sorted
  load.ddr_offset = 0x123457;
  load.tile_height = 4;
  load.tile_width = 10;
  load.tile_depth = 0;    // the architecture's 32 channels
  load.local_stride = 0;  // tile_width
  load.stride = 0x7FF;
  load.duplicate = true;
  EXPECT_EQ((EncodeOne<Encoder>(arch, load_unit, load, 4)),
            (std::vector<uint32_t>{0x83000201, 0x82091A2B, 0xFFF0A802, 0x30}));

  // Tile store: a one-bit count (0) and one address, so every field starts
  // 16 bits lower; depth always the channel count; its duplicate at bit 81.
  StoreTile store = WithFlags(StoreTile{}, arch, store_unit, 0b00001, 0b10000);
  store.local_addr = 0x7FFF;
  store.ddr_offset = 1;
  store.tile_height = 1;
  store.tile_width = 2;
  store.local_stride = 5;
  store.stride = 3;
  store.duplicate = true;
  EXPECT_EQ((EncodeOne<Encoder>(arch, store_unit, store, 4)),
            (std::vector<uint32_t>{0x0001FFFE, 0xB0010100, 0x08060060, 0}));

  // Weight load: count 0 (1 bit), two 14-bit addresses, ddr_offset 29 (24),
  // count 53 (12), decs 65 (2), incs 67: 69 bits, 128 wide.
  LoadWeight weights = WithFlags(LoadWeight{}, arch, weight_unit, 0b10, 0b01);
  weights.dest_addr = {5, 3};
  weights.ddr_offset = 0xFFFFFF;
  weights.count = 0x1001;  // bit 12 is cut, not carried into the flags
  EXPECT_EQ((EncodeOne<Encoder>(arch, weight_unit, weights, 4)),
            (std::vector<uint32_t>{0xE0028007, 0x003FFFFF, 0xC, 0}));

  // These three kinds are alike in both sets, byte for byte.
  const olvet1::Unit load_twin{Mod::LoadTile, 1};
  olvet1::LoadTile load_olvet1 = WithFlags(olvet1::LoadTile{}, arch, load_twin, 0b1000, 0b0001);
  load_olvet1.local_addr = load.local_addr;
  load_olvet1.ddr_offset = load.ddr_offset;
  load_olvet1.tile_height = load.tile_height;
  load_olvet1.tile_width = load.tile_width;
  load_olvet1.stride = load.stride;
  load_olvet1.duplicate = load.duplicate;
  EXPECT_EQ(olvet1::Encoder(arch)({{load_twin, {load_olvet1}}}),
            Encoder(arch)({{load_unit, {load}}}));
}

TEST(Encoder, ActLayoutSizes) {
  // W 14, D 15, X 12, A 8, Hh 6, Hw 7, I 11, P 3, N 2 (T 2), F 6.
  const Arch arch = SmallArch();
  const ActLayouts vyn = BuildActLayouts(arch, VynEncoding::kWidths, 6);
  const ActLayouts twin = BuildActLayouts(arch, olvet1::Olvet1Encoding::kWidths, 6);
  struct Case {
    const char* kind;
    const Layout& layout;
    int32_t size, word_width;
  };
  const Case cases[] = {
      {"bias", vyn.bias_add_setup, 30, 32},        {"activation", vyn.activation_setup, 33, 64},
      {"requantize", vyn.requantize_setup, 47, 64}, {"scale", vyn.scale_setup, 59, 64},
      {"pipeline", vyn.run_pipeline, 108, 128},     {"run scale", vyn.run_scale, 85, 128},
      {"max pool", vyn.run_max_pool, 124, 128},     {"olvet1 bias", twin.bias_add_setup, 30, 32},
      {"olvet1 activation", twin.activation_setup, 32, 32},
      {"olvet1 requantize", twin.requantize_setup, 48, 64},
      {"olvet1 scale", twin.scale_setup, 59, 64},
      {"olvet1 pipeline", twin.run_pipeline, 106, 128},
      {"olvet1 run scale", twin.run_scale, 85, 128},
      {"olvet1 max pool", twin.run_max_pool, 124, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.layout.size(), c.size);
    EXPECT_EQ(c.layout.word_width(), c.word_width);
  }
  EXPECT_EQ(vyn.word_width(), 128);
  EXPECT_EQ(twin.word_width(), 128);
  EXPECT_EQ(vyn.run_max_pool[RunMaxPoolField::kYStride].start, 97);
  EXPECT_EQ(vyn.run_max_pool[RunMaxPoolField::kXStride].start, 100);
}

TEST(Encoder, ActWords) {
  const Arch arch = SmallArch();
  // Every act word takes the unit's 128 bits, a 30-bit BiasAddSetup too.
  BiasAddSetup bias = WithFlags(BiasAddSetup{}, arch, kAct, 0b000101, 0b100000);
  bias.enable_flag = true;
  bias.weight_addr = 0x1234;
  EXPECT_EQ((EncodeOne<Encoder>(arch, kAct, bias, 4)),
            (std::vector<uint32_t>{0x20152348, 0, 0, 0}));

  auto run_scale = [](auto record) {
    record.output_addr = {0x200, 0x100};
    record.output_height = 5;
    record.output_width = 7;
    record.input_addr = 0x180;
    record.input_stride = 9;
    record.signed_input = true;
    return record;
  };
  const std::vector<uint32_t> scale_words = {0x18002015, 0x87141000, 0x00010312, 0};
  EXPECT_EQ((EncodeOne<Encoder>(arch, kAct, run_scale(WithFlags(RunScale{}, arch, kAct, 1, 2)),
                                4)),
            scale_words);
  EXPECT_EQ((EncodeOne<olvet1::Encoder>(
                arch, kActOlvet1, run_scale(WithFlags(olvet1::RunScale{}, arch, kActOlvet1, 1, 2)),
                4)),
            scale_words);

  auto pipeline = [](auto record, uint32_t selector) {
    record.pattern_selector = selector;
    record.output_addr = {0x300};
    record.output_stride = 8;
    record.input0_addr = 0xAB;
    record.input0_height = 3;
    record.input0_width = 4;
    record.input1_addr = 0x50;
    record.input1_height = 3;
    record.input1_width = 4;
    return record;
  };
  EXPECT_EQ((EncodeOne<Encoder>(arch, kAct, pipeline(WithFlags(RunPipeline{}, arch, kAct, 0, 0), 4),
                                4)),
            (std::vector<uint32_t>{0x0000A0A3, 0x62000003, 0x04020615, 0}));
  EXPECT_EQ((EncodeOne<olvet1::Encoder>(
                arch, kActOlvet1,
                pipeline(WithFlags(olvet1::RunPipeline{}, arch, kActOlvet1, 0, 0), 2), 4)),
            (std::vector<uint32_t>{0xC0002833, 0x58800000, 0x01008185, 0}));

  // Which selectors bring the second input into the list: the address count
  // sits at bits 7-8 (vyn) or 5-6 (olvet1).
  for (const auto& [selector, count] : {std::pair{3u, 0u}, std::pair{4u, 1u}, std::pair{15u, 1u}}) {
    const auto words = EncodeOne<Encoder>(
        arch, kAct, pipeline(WithFlags(RunPipeline{}, arch, kAct, 0, 0), selector), 1);
    EXPECT_EQ((words[0] >> 7) & 3, count) << selector;
  }
  for (const auto& [selector, count] : {std::pair{1u, 0u}, std::pair{2u, 1u}, std::pair{3u, 1u}}) {
    const auto words = EncodeOne<olvet1::Encoder>(
        arch, kActOlvet1,
        pipeline(WithFlags(olvet1::RunPipeline{}, arch, kActOlvet1, 0, 0), selector), 1);
    EXPECT_EQ((words[0] >> 5) & 3, count) << selector;
  }

  // y_stride lies below x_stride; a lone input gives list [0] and count 0.
  RunMaxPool pool = WithFlags(RunMaxPool{}, arch, kAct, 0, 0);
  pool.y_stride = 2;
  pool.x_stride = 1;
  EXPECT_EQ((EncodeOne<Encoder>(arch, kAct, pool, 4)), (std::vector<uint32_t>{0x6, 0, 0, 0x14}));

  // Zero points keep their low eight bits; olvet1's two-bit activation type
  // keeps its low two.
  RequantizeSetup requantize = WithFlags(RequantizeSetup{}, arch, kAct, 0, 0);
  requantize.input_zero_point = -1;
  EXPECT_EQ((EncodeOne<Encoder>(arch, kAct, requantize, 4)),
            (std::vector<uint32_t>{0x07F80002, 0, 0, 0}));
  // olvet1: the enable bit at bit 5 moves the address and zero points up.
  olvet1::RequantizeSetup requantize_twin =
      WithFlags(olvet1::RequantizeSetup{}, arch, kActOlvet1, 0, 0);
  requantize_twin.slot_selector = 1;
  requantize_twin.enable_flag = true;
  requantize_twin.input_zero_point = 0xFFFFFF80;
  EXPECT_EQ((EncodeOne<olvet1::Encoder>(arch, kActOlvet1, requantize_twin, 4)),
            (std::vector<uint32_t>{0x0800002A, 0, 0, 0}));
  olvet1::ActivationSetup activation = WithFlags(olvet1::ActivationSetup{}, arch, kActOlvet1, 0, 0);
  activation.enable_flag = true;
  activation.activation_type = 5;
  EXPECT_EQ((EncodeOne<olvet1::Encoder>(arch, kActOlvet1, activation, 4)),
            (std::vector<uint32_t>{0x00040009, 0, 0, 0}));
}

TEST(Encoder, Refusals) {
  const Arch arch = SmallArch();
  const Encoder encoder(arch);

  // A key that is no unit of the architecture, even with an empty list.
  EXPECT_THROW(encoder({{{Mod::Convolution, 1}, {}}}), std::out_of_range);
  EXPECT_THROW(encoder({{{static_cast<Mod>(7), 0}, {}}}), std::out_of_range);

  // An instruction under a unit of another kind.
  LoadTile load = WithFlags(LoadTile{}, arch, Unit{Mod::LoadTile, 0}, 0, 0);
  load.local_addr = {1};
  EXPECT_THROW(encoder({{kConv, {load}}}), std::out_of_range);

  // A semaphore map that lacks one of the unit's semaphores.
  Convolution conv = WithFlags(Convolution{}, arch, kConv, 0, 0);
  conv.decs.erase(conv.decs.begin());
  EXPECT_THROW(encoder({{kConv, {conv}}}), std::out_of_range);

  // More addresses than data targets: reported, and no image.
  load.local_addr = {1, 2, 3};
  testing::internal::CaptureStderr();
  EXPECT_THROW(encoder({{{Mod::LoadTile, 0}, {load}}}), std::length_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Assertion Failed: value.size() <= data_field.repeat vyn/ip-api/src/encoding:406\n");

  const olvet1::Unit act{Mod::Act, 0};
  olvet1::RunScale scale = WithFlags(olvet1::RunScale{}, arch, act, 0, 0);
  scale.output_addr = {1, 2, 3};  // plus the input: four for three slots
  testing::internal::CaptureStderr();
  const olvet1::Encoder twin(arch);
  EXPECT_THROW(twin({{act, {scale}}}), std::length_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Assertion Failed: value.size() <= data_field.repeat "
            "vyn/vyn_olvet1/ip-api/src/encoding:404\n");

  // A unit that shares no memory with any other has no flag order.
  EXPECT_THROW(Encoder(SmallArch({0, 0, 1, 0, 0, 0})), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::vyn

/*
 * Tests two steps that turn a convolution with a wide kernel into one convolution per kernel
 * column. TestWideKernelMode rewrites the instruction list: a weight load and its convolution
 * become a load and convolution pair for each column, with the accumulators chained from pair to
 * pair. RelayoutWideKernelWeights then reorders the weight bytes of the lowered function, so that
 * a marked load finds its column's weights in one run. The wkm_idx, wkm_height and wkm_width marks
 * on the load tie the two steps together.
 */
#include "backend/wide_kernel_split.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>

#include "config/ccfg.h"
#include "support/lowered_program.h"

namespace ruvo::compile {
namespace {

using namespace ruvo::compile::testing;

CCfg WideKernelConfig(bool on) {
  auto config = CCfg::FromString(std::string("max_tile_height: 8\nmax_tile_width: 8\n") +
                                 "scheduler_config:\n  wide_kernel_mode: " +
                                 (on ? "true" : "false") + "\n");
  EXPECT_TRUE(config.has_value());
  return *config;
}

// One weight load and the convolution that reads it.
struct WideFixture {
  CodeEmitter<VirtualInstruction> code{std::make_shared<IdGen>()};
  Convolution conv;
  LoadWeight load;
  vyn::Arch arch = SixteenLanes();  // reduction chains of 4

  // The data load enters the list at once, while the weight load and the convolution wait for
  // Emit, so a test can still change their fields. The load's count of 6 is kh * kw = 2 * 3.
  WideFixture() {
    IdGen& ids = *code.id_gen();
    LoadTile data;
    data.dest = ids.NewBuffer<DATA>();
    data.id = ids.NewInstrId();
    code.insertAt(data, code.end());
    load.dest = ids.NewBuffer<WEIGHT>();
    load.id = ids.NewInstrId();
    load.count = 6;
    load.buff_addr = 64;
    conv.dest = ids.NewBuffer<ACC>();
    conv.data_buf = data.dest;
    conv.weight_buf = load.dest;
    conv.kh = 2;
    conv.kw = 3;
    conv.dil_h = conv.dil_w = 1;
    conv.xs = conv.ys = 1;
    conv.lpad = 1;
    conv.tiw = 10;
    conv.isub_off = 5;
    conv.id = ids.NewInstrId();
  }
  void Emit() {
    code.insertAt(load, code.end());
    code.insertAt(conv, code.end());
  }
  // Call this once per fixture: a second call would emit the load and the convolution again.
  std::vector<VirtualInstruction> Run(bool on = true) {
    Emit();
    TestWideKernelMode(code, arch, WideKernelConfig(on));
    std::vector<VirtualInstruction> out;
    for (auto it = code.begin(); it != code.end(); ++it) out.push_back(code(*it));
    return out;
  }
};

// Where one column's convolution reads its input tile.
struct Piece {
  int32_t lpad, tiw, isub_off;
};

TEST(TestWideKernelMode, SplitsTheKernelIntoAccumulatingColumns) {
  WideFixture f;
  const auto out = f.Run();
  ASSERT_EQ(out.size(), 7u);
  // Column i reads its input i columns further right, and padding is used up first. Column 1 loses
  // the one padding column; column 2 also skips one tile column, so its width is 10 - 1 = 9 and
  // its offset 5 + 1 = 6.
  const Piece want[] = {{1, 10, 5}, {0, 10, 5}, {0, 9, 6}};
  Buffer<ACC> prev{};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& lw = std::get<LoadWeight>(out[1 + 2 * i]);
    const auto& c = std::get<Convolution>(out[2 + 2 * i]);
    EXPECT_EQ(lw.count, 2);
    // The address is still that of the whole kernel; it moves only in the relayout, together with
    // the bytes.
    EXPECT_EQ(lw.buff_addr, 64);
    EXPECT_EQ(lw.wkm_idx, i + 1);
    EXPECT_EQ(lw.wkm_height, 2);
    EXPECT_EQ(lw.wkm_width, 3);
    EXPECT_EQ(c.weight_buf, lw.dest);
    // The first column has no accumulator input, and each later one reads the buffer that the
    // column before it wrote.
    EXPECT_EQ(c.acc, prev);
    EXPECT_EQ(c.accumulate, i != 0);
    EXPECT_EQ(c.kw, 1);
    EXPECT_EQ(c.kh, 2);
    EXPECT_EQ(c.lpad, want[i].lpad);
    EXPECT_EQ(c.tiw, want[i].tiw);
    EXPECT_EQ(c.isub_off, want[i].isub_off);
    prev = c.dest;
  }
  // The wide convolution itself delivers the result.
  EXPECT_EQ(std::get<Convolution>(out[6]).id, f.conv.id);
  EXPECT_EQ(std::get<Convolution>(out[6]).dest, f.conv.dest);
}

// A tile narrower than the kernel's reach past its left edge: the columns
// beyond it read an empty tile at its end, not a negative width.
TEST(TestWideKernelMode, ColumnsPastANarrowTileReadNothing) {
  WideFixture f;
  f.conv.kw = 4;
  f.conv.tiw = 1;
  f.load.count = 8;
  const auto out = f.Run();
  ASSERT_EQ(out.size(), 9u);
  // Column 2 uses up the padding and the single tile column, which leaves width 0 at offset 6.
  // Column 3 would skip one more, so its width and its offset both stop there.
  const Piece want[] = {{1, 1, 5}, {0, 1, 5}, {0, 0, 6}, {0, 0, 6}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& c = std::get<Convolution>(out[2 + 2 * i]);
    EXPECT_EQ(c.lpad, want[i].lpad);
    EXPECT_EQ(c.tiw, want[i].tiw);
    EXPECT_EQ(c.isub_off, want[i].isub_off);
  }
}

TEST(TestWideKernelMode, LeavesUnsuitableConvolutionsAlone) {
  struct Case {
    const char* what;
    void (*change)(Convolution&);
  };
  const Case cases[] = {
      {"kernel wider than the chain", [](Convolution& c) { c.kw = 5; }},
      {"stride 2", [](Convolution& c) { c.xs = 2; }},
      {"dilated", [](Convolution& c) { c.dil_h = 2; }},
      {"small channels", [](Convolution& c) { c.is_small = true; }},
      {"accumulating", [](Convolution& c) { c.accumulate = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WideFixture f;
    c.change(f.conv);
    f.load.count = 10;
    EXPECT_EQ(f.Run().size(), 3u);
  }
  WideFixture off;
  EXPECT_EQ(off.Run(false).size(), 3u);
  WideFixture four;
  // Four columns still fit the chain of 4: one data load and four pairs make 9 instructions.
  four.conv.kw = 4;
  four.load.count = 8;
  EXPECT_EQ(four.Run().size(), 9u);
  // A weight buffer shared by two convolutions stays.
  WideFixture shared;
  Convolution second = shared.conv;
  second.id = shared.code.id_gen()->NewInstrId();
  second.dest = shared.code.id_gen()->NewBuffer<ACC>();
  shared.Emit();
  shared.code.insertAt(second, shared.code.end());
  TestWideKernelMode(shared.code, shared.arch, WideKernelConfig(true));
  EXPECT_EQ(shared.code.size(), 4u);
}

FuncLow WithMarkedLoad(int32_t column, int32_t buff_addr, size_t param_bytes) {
  FuncLow function;
  function.params.resize(param_bytes);
  // Each byte holds its own offset, so the expected bytes show where they were copied from.
  std::iota(function.params.begin(), function.params.end(), 0);
  LoadWeight lw;
  lw.wkm_idx = column;
  lw.wkm_height = 2;
  lw.wkm_width = 3;
  lw.buff_addr = buff_addr;
  function.subfunctions.emplace_back().code.push_back({lw, {}});
  return function;
}

TEST(RelayoutWideKernelWeights, GathersTheRowsOfEachColumn) {
  vyn::Arch arch = SixteenLanes();
  arch.channels = 2;  // four bytes per kernel point
  FuncLow function = WithMarkedLoad(2, 0, 24);
  RelayoutWideKernelWeights(function, arch);
  EXPECT_EQ(std::get<LoadWeight>(function.subfunctions[0].code[0].instruction).buff_addr, 8);
  // Column 2 owns the second point of each row: bytes 4 to 7 and, one row of 12 bytes further, 16
  // to 19. They land at (2 - 1) * 2 rows * 4 bytes = 8, which is also the load's new address. The
  // other bytes stay, as no other column has a load here.
  const std::vector<uint8_t> want = {0,  1,  2,  3,  4,  5,  6,  7,  4,  5,  6,  7,
                                     16, 17, 18, 19, 16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(function.params, want);

  FuncLow beyond = WithMarkedLoad(3, 0, 20);  // its second row ends at byte 23
  try {
    RelayoutWideKernelWeights(beyond, arch);
    ADD_FAILURE() << "no refusal";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "(Sub)Kernel data is out of range");
  }
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks what the act unit's scale, max-pool and pipeline instructions leave in lane memory, what
 * they trace and what they refuse. The tests write data_mem_ directly, indexed by lane and then
 * address, and call Execute on one instruction, so no queue or start cycle is involved. Scaling
 * also reads source pairs, weights and shifts from the act state's tables, which have to be filled
 * before Execute. When a location names a tensor, Execute compares the outputs with reference
 * bytes and throws on a difference. The last test runs the same pooling on a traced and an
 * untraced machine and expects equal memories.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "sim/simulator.h"
#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::T16;
using testing::U;

// Index 0 matches the act_states_[0] that the tests fill and the act0 trace directory they read.
const vyn::Unit kAct = U(vyn::Mod::Act);

// The second source of a pair counts for weight * 2^shift / 32768 and the first for the rest. So
// 16384 with shift 0 is a half, 8192 a quarter, and 16384 with shift 1 takes the second source
// alone.
struct ScaleCase {
  const char* name;
  // Corners and want are raw bytes: in signed cases 0x80 stands for -128 and 0x7F for 127.
  uint8_t tl, tr, bl, br;
  int16_t x0, x1, wx;
  int8_t sx;
  int16_t wy;
  int8_t sy;
  bool signed_input;
  uint8_t want;
};

// One output pixel over the 2x2 corners at data addresses 0, 1 (top) and
// 2, 3 (bottom); rows (0, 1).
TEST(RunScale, InterpolationTable) {
  // Halves round up: 0..255 at one half is 127.5 and gives 128, while -128..127 gives -0.5 and so
  // 0. In the saturating rows 32767 with shift 14 is a factor of about 16383, so a step of 200 up
  // or down lands far outside a byte.
  const ScaleCase cases[] = {
      {"equal sources: nearest", 7, 50, 60, 70, 0, 0, 12345, 0, 0, 0, false, 7},
      {"unsigned half of 0..255", 0, 255, 0, 255, 0, 1, 16384, 0, 0, 0, false, 128},
      {"signed half of -128..127", 0x80, 0x7F, 0x80, 0x7F, 0, 1, 16384, 0, 0, 0, true, 0},
      {"16384 with shift 1 is one", 10, 200, 10, 200, 0, 1, 16384, 1, 0, 0, false, 200},
      {"a quarter down the rows", 0, 0, 100, 100, 0, 1, 0, 0, 8192, 0, false, 25},
      {"bilinear centre", 0, 100, 100, 200, 0, 1, 16384, 0, 16384, 0, false, 100},
      {"overshoot saturates high", 0, 200, 0, 200, 0, 1, 32767, 14, 0, 0, false, 255},
      {"undershoot saturates low", 200, 0, 200, 0, 0, 1, 32767, 14, 0, 0, false, 0},
      {"signed undershoot", 0, 0x80, 0, 0x80, 0, 1, 32767, 14, 0, 0, true, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine s(T16(), {}, {});
    auto& st = std::get<ActStateImpl>(s.act_states_[0]);
    // Table 0 holds the columns and table 1 the rows, each indexed by output position.
    st.scale_source[0][0] = {c.x0, c.x1};
    st.scale_weight[0][0] = c.wx;
    st.scale_shift[0][0] = c.sx;
    // The row pair stays (0, 1), so a case with wy = 0 reads its result from the top corners
    // alone.
    st.scale_source[1][0] = {0, 1};
    st.scale_weight[1][0] = c.wy;
    st.scale_shift[1][0] = c.sy;
    const uint8_t corners[] = {c.tl, c.tr, c.bl, c.br};
    for (int a = 0; a < 4; ++a) s.data_mem_[0][a] = corners[a];
    vyn::RunScale r;
    r.output_addr = {100};
    r.output_height = r.output_width = 1;
    // With a stride of 2, row 1 starts at address 2, where the bottom corners lie.
    r.input_stride = 2;
    r.signed_input = c.signed_input;
    s.Execute(kAct, r, {});
    EXPECT_EQ(s.data_mem_[0][100], c.want);
  }
}

TEST(RunScale, NearestDoublingOnTheOlvet1FormWritesEveryAddressAndTraces) {
  const auto dir = std::filesystem::temp_directory_path() / "ruvo_run_scale_trace";
  // A failed ASSERT returns before the cleanup at the end, so a directory may remain from an
  // earlier run and would upset the line counts.
  std::filesystem::remove_all(dir);
  Machine s(*vyn::Arch::FromString("arch: \"VYNT202L0002\""), {}, {});
  s.SetTraceTransactions(dir, {});
  // This architecture's act state is another alternative of the variant; std::get with
  // ActStateImpl would throw here.
  auto& st = std::get<ActStateOlvet1Impl>(s.act_states_[0]);
  // Output (i, j) takes input (i / 2, j / 2): a 1x2 input into 2x4.
  for (int16_t j = 0; j < 4; ++j) st.scale_source[0][j] = {static_cast<int16_t>(j / 2), static_cast<int16_t>(j / 2)};
  // Both output rows take input row 0, so the single input row appears twice.
  for (int16_t i = 0; i < 2; ++i) st.scale_source[1][i] = {0, 0};
  s.data_mem_[3][10] = 5;
  s.data_mem_[3][11] = 9;
  vyn::olvet1::RunScale r;
  r.output_addr = {200, 300};
  r.output_height = 2;
  r.output_width = 4;
  r.input_addr = 10;
  r.input_stride = 2;
  s.Execute(kAct, r, {});
  for (const uint32_t base : {200u, 300u}) {
    const std::vector<uint8_t> got(s.data_mem_[3].begin() + base, s.data_mem_[3].begin() + base + 8);
    EXPECT_EQ(got, (std::vector<uint8_t>{5, 5, 9, 9, 5, 5, 9, 9}));
  }
  std::ifstream in(dir / "act0" / "ch3.hex");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Eight lines for 2x4 outputs although two addresses are written: an output is traced once, not
  // once per destination. The machine is still alive, so the lines must have reached the file when
  // Execute returns.
  ASSERT_EQ(lines.size(), 8u);
  // A line holds the running output number and the byte in hex, not the memory address: output 2
  // is (0, 2), which takes input column 1, the 9.
  EXPECT_EQ(lines[2], "00000002 09");
  EXPECT_EQ(lines[7], "00000007 09");

  // An empty output writes and traces nothing.
  r.output_height = 0;
  s.Execute(kAct, r, {});
  std::ifstream again(dir / "act0" / "ch3.hex");
  int n = 0;
  for (std::string line; std::getline(again, line);) ++n;
  EXPECT_EQ(n, 8);
  std::filesystem::remove_all(dir);
}

TEST(RunScale, OutOfModelValuesAreRefused) {
  Machine s(T16(), {}, {});
  auto& st = std::get<ActStateImpl>(s.act_states_[0]);
  vyn::RunScale r;
  r.output_addr = {0};
  r.output_height = r.output_width = 1;
  r.input_stride = 1;
  st.scale_shift[0][0] = 15;  // no rounding half left
  EXPECT_THROW(s.Execute(kAct, r, {}), std::out_of_range);
  // Each bad value is put back before the next is set, so that every refusal has one cause.
  st.scale_shift[0][0] = 0;
  st.scale_source[0][0] = {-1, 0};  // a corner before the lane
  EXPECT_THROW(s.Execute(kAct, r, {}), std::out_of_range);
  st.scale_source[0][0] = {0, 0};
  r.output_width = 17;  // beyond the 16-entry table
  EXPECT_THROW(s.Execute(kAct, r, {}), std::out_of_range);
}

// Reference tensor "t" of 20 channels, one row of two pixels: blocks of 16
// channels per pixel; the instruction covers block 1 (channels 16 to 19).
struct Reference {
  // Index is 32 * block + 16 * pixel + lane, so block 1 starts at 32. The 64 bytes include the 12
  // lanes of block 1 that have no channel.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(2 * 16 * 2, 0);
  // Must stay declared after bytes, whose data pointer it takes at construction. The tests change
  // bytes in place afterwards; resizing the vector could leave that pointer dangling.
  Machine s{T16(), {{"t", bytes.data()}}, {{"t", ir::Shape{{1, 20, 1, 2}, 4, 40}}}};
  debug::Location loc;

  Reference() {
    loc.tensor.id = "t";
    loc.tensor.shape = ir::Shape{{1, 20, 1, 2}, 4, 40};
    loc.channel_block = 1;
  }
};

TEST(ActOutputCheck, MismatchInAnExistingChannelIsReported) {
  // Output (0, 1) channel 2 is compared at 16 * 2 + 16 + 2 = 50; the count
  // includes the 16 lanes of pixel (0, 0), of which 12 do not exist.
  Reference ref;
  ref.bytes[50] = 4;
  // Output column 1 reads input column 1, which puts the 3 stored at lane 2, address 1 against the
  // reference 4.
  std::get<ActStateImpl>(ref.s.act_states_[0]).scale_source[0][1] = {1, 1};
  ref.s.data_mem_[2][1] = 3;
  vyn::RunScale r;
  r.output_addr = {100};
  r.output_height = 1;
  r.output_width = 2;
  r.input_stride = 2;
  ::testing::internal::CaptureStderr();
  try {
    ref.s.Execute(kAct, r, ref.loc);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Output mismatch found during execution");
  }
  // Fetching the text also ends the capture; googletest allows one stderr capture at a time, and
  // another starts below.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Output mismatch at 18, reference: 4, got: 3\n"
            "Node: t, tile: Tile[(0,0), (0,0)]: (h=0, w= 1, c=2)\n");
  EXPECT_EQ(ref.s.data_mem_[2][101], 0);  // not written

  // The pipeline's report adds the offsets.
  Reference pipe;
  pipe.bytes[32] = 1;  // (0, 0) channel 0 expects 1, gets 0
  vyn::RunPipeline p;
  p.output_addr = {0};
  p.input0_height = 1;
  p.input0_width = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(pipe.s.Execute(kAct, p, pipe.loc), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Output mismatch at 0, reference: 1, got: 0\n"
            "Node: t, tile: Tile[(0,0), (0,0)]: (h=0, w= 0, c=0)\n"
            "Node: offset: 32, ref_idx: 32\n");

  // Matching outputs pass; a tensor without reference throws.
  pipe.bytes[32] = 0;
  EXPECT_NO_THROW(pipe.s.Execute(kAct, p, pipe.loc));
  pipe.loc.tensor.id = "u";
  EXPECT_THROW(pipe.s.Execute(kAct, p, pipe.loc), std::out_of_range);
}

// One output over a single row of two pixels at addresses 0 and 1; fields not set here keep their
// defaults.
vyn::RunMaxPool Pool(uint32_t size, bool signed_input) {
  vyn::RunMaxPool r;
  r.output_addr = {100};
  r.output_height = r.output_width = 1;
  r.input_height = 1;
  r.input_width = r.input_stride = 2;
  r.pool_height = 1;
  r.pool_width = size;
  r.x_stride = r.y_stride = 1;
  r.signed_input = signed_input;
  return r;
}

// With left_pad 1 the two-wide window covers the pad and a, never b: pad 0 beats 0xF0 (-16) when
// signed. Only the low byte of pad_value counts, so 0x105 pads with 5, which loses to 9 and beats
// 1. A pool height of 0 leaves the window empty, and the result is the smallest value of the type,
// 0x80 or 0.
TEST(RunMaxPool, ComparesAsTheSignednessSays) {
  const struct {
    const char* name;
    uint8_t a, b;
    uint32_t pool_width, pool_height, left_pad, pad_value;
    bool signed_input;
    uint8_t want;
  } cases[] = {
      {"signed 0x80 vs 0x7F", 0x80, 0x7F, 2, 1, 0, 0, true, 0x7F},
      {"unsigned 0x80 vs 0x7F", 0x80, 0x7F, 2, 1, 0, 0, false, 0x80},
      {"signed negatives with pad 0", 0xF0, 0xF1, 2, 1, 1, 0, true, 0},
      {"signed negatives without pad", 0xF0, 0xF1, 2, 1, 0, 0, true, 0xF1},
      {"pad byte only below the data", 9, 3, 2, 1, 1, 0x105, false, 9},
      {"pad byte low byte wins", 1, 3, 2, 1, 1, 0x105, false, 5},
      {"pool height 0, signed", 9, 9, 2, 0, 0, 0, true, 0x80},
      {"pool height 0, unsigned", 9, 9, 2, 0, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine s(T16(), {}, {});
    s.data_mem_[0][0] = c.a;
    s.data_mem_[0][1] = c.b;
    auto r = Pool(c.pool_width, c.signed_input);
    r.pool_height = c.pool_height;
    r.left_pad = c.left_pad;
    r.pad_value = c.pad_value;
    s.Execute(kAct, r, {});
    EXPECT_EQ(s.data_mem_[0][100], c.want);
  }
}

TEST(RunMaxPool, WindowsBeyondTheRowTakeThePaddingNotTheNextRow) {
  // 2x2 input 1 2 / 3 4 with stride 4 (bytes 50 beyond each row); pool 2x2,
  // stride 1, no padding above: output (0, 1) sees columns 1 and 2.
  Machine s(T16(), {}, {});
  const uint8_t input[8] = {1, 2, 50, 50, 3, 4, 50, 50};
  for (int a = 0; a < 8; ++a) s.data_mem_[5][a] = input[a];
  vyn::RunMaxPool r;
  r.output_addr = {100, 200};
  r.output_height = 2;
  r.output_width = 2;
  r.input_height = r.input_width = 2;
  r.input_stride = 4;
  r.pool_height = r.pool_width = 2;
  r.x_stride = r.y_stride = 1;
  r.pad_value = 0;
  s.Execute(kAct, r, {});
  for (const uint32_t base : {100u, 200u}) {
    const std::vector<uint8_t> got(s.data_mem_[5].begin() + base, s.data_mem_[5].begin() + base + 4);
    // Every window holds the 4 at (1, 1). A 50 here would mean that column 2 was read from memory
    // instead of padded.
    EXPECT_EQ(got, (std::vector<uint8_t>{4, 4, 4, 4}));
  }
  // With a 1x1 pool and stride 1 the tile comes back; input reads beyond the
  // lane throw.
  r.pool_height = r.pool_width = 1;
  s.Execute(kAct, r, {});
  EXPECT_EQ(s.data_mem_[5][100], 1);
  EXPECT_EQ(s.data_mem_[5][101], 2);
  EXPECT_EQ(s.data_mem_[5][102], 3);
  EXPECT_EQ(s.data_mem_[5][103], 4);
  // Output (0, 0) reads the lane's last byte; output (0, 1) needs the one after it.
  r.input_addr = static_cast<uint32_t>(s.data_mem_[5].size()) - 1;
  EXPECT_THROW(s.Execute(kAct, r, {}), std::out_of_range);
}

// The untraced max pool takes each window point over a row of outputs, lane
// by lane; the traced one goes element by element. Both must leave the same
// bytes, with strides (0 among them), uneven pads, a row pitch wider than
// the input, positions past the input's end, both signs, two outputs, and an
// output over the input that its elements read later.
TEST(RunMaxPool, RowsGiveTheBytesOfElementOrder) {
  testing::TracedAndQuiet pair("ruvo_max_pool_paths", 99);
  Machine& traced = pair.traced;
  Machine& quiet = pair.quiet;
  struct Geometry {
    uint32_t output_height, output_width, input_height, input_width, input_stride;
    uint32_t top_pad, left_pad, pool_height, pool_width, y_stride, x_stride;
    vyn::AddressList outputs;
  };
  // Input starts at address 3. The third entry has strides of 0, so all its outputs see the same
  // window. The last writes from address 4 into its own 3x3 input: output (0, 0) replaces input
  // (0, 1) before output (0, 1) reads it, so taking a whole row at once would give other bytes.
  const Geometry geometries[] = {{3, 4, 5, 6, 7, 1, 1, 3, 3, 2, 2, {300, 400}},
                                 {2, 9, 3, 19, 21, 0, 2, 2, 3, 1, 2, {300}},
                                 {4, 3, 2, 2, 2, 2, 0, 3, 2, 0, 0, {300}},
                                 {2, 5, 4, 4, 5, 1, 3, 3, 2, 1, 3, {300, 310}},
                                 {3, 3, 3, 3, 3, 1, 1, 3, 3, 1, 1, {4}}};
  for (const Geometry& g : geometries) {
    for (const bool signed_input : {false, true}) {
      for (int c = 0; c < 16; ++c) {
        // Both machines get the same bytes, drawn again for each signedness because the
        // overlapping case overwrites its input.
        for (int a = 0; a < 500; ++a) traced.data_mem_[c][a] = quiet.data_mem_[c][a] = static_cast<uint8_t>(pair.Next() >> 24);
      }
      // The pad's low byte, 0xA5, is 165 unsigned but -91 signed, so padding ranks differently in
      // the two runs.
      const vyn::RunMaxPool r{.output_addr = g.outputs, .output_height = g.output_height,
                              .output_width = g.output_width, .input_addr = 3, .input_height = g.input_height,
                              .input_width = g.input_width, .input_stride = g.input_stride, .top_pad = g.top_pad,
                              .left_pad = g.left_pad, .pool_height = g.pool_height, .pool_width = g.pool_width,
                              .x_stride = g.x_stride, .y_stride = g.y_stride, .pad_value = 0x1A5,
                              .signed_input = signed_input, .decs = {}, .incs = {}};
      traced.Execute(kAct, r, {});
      quiet.Execute(kAct, r, {});
      // Comparing whole memories also catches a write outside the output area.
      EXPECT_EQ(traced.data_mem_, quiet.data_mem_);
    }
  }
}

}  // namespace
}  // namespace ruvo::sim::detail

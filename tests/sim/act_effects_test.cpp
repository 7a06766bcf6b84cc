/*
 * Drives the simulator's activation unit through its two record forms, vyn and olvet1, and checks
 * the resulting registers, data memory and traces. Setup records copy bias, activation,
 * requantisation and scale parameters from weight memory into the unit's state; a later
 * RunPipeline combines them with accumulators and an optional residual from data memory and writes
 * bytes. Setups must therefore run before the pipeline that uses them, and their values persist
 * until another setup replaces them. Table tests trace single pixels, while a randomised test
 * compares row-wise with element-wise execution.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "sim/simulator.h"
#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::PutWord;
using testing::T16;
using testing::U;

// Setups and pipelines must address the same unit, because the registers belong to that unit; the
// tests that inspect them read act_states_[0].
const vyn::Unit kAct = U(vyn::Mod::Act);

// With this preset the machine sets is_olvet1_ and holds ActStateOlvet1Impl, so it accepts the
// olvet1 activation, requantisation and pipeline records and refuses the vyn ones.
vyn::Arch Olvet1() { return *vyn::Arch::FromString("arch: \"VYNT202L0002\""); }

// A requantisation slot loaded through its setup: the multiplier word at
// address a and the shift byte at a + 4 in every lane.
void LoadSlot(Machine& s, uint32_t slot, int32_t multiplier, int8_t shift,
              int32_t output_zero_point = 0, int32_t input_zero_point = 0, uint32_t at = 500) {
  PutWord(s, at, multiplier);
  for (auto& lane : s.weight_mem_) lane[at + 4] = shift;
  if (s.is_olvet1_) {
    vyn::olvet1::RequantizeSetup r;
    r.slot_selector = slot;
    r.enable_flag = true;
    r.weight_addr = at;
    // The olvet1 record holds zero points unsigned. The setup keeps the low byte as a signed
    // value, so a small negative number survives the cast.
    r.input_zero_point = static_cast<uint32_t>(input_zero_point);
    r.output_zero_point = static_cast<uint32_t>(output_zero_point);
    s.Execute(kAct, r, {});
  } else {
    vyn::RequantizeSetup r;
    r.slot_selector = slot;
    r.weight_addr = at;
    r.input_zero_point = input_zero_point;
    r.output_zero_point = output_zero_point;
    s.Execute(kAct, r, {});
  }
}

// Builds a run over one pixel with the output at address 0 and the residual at 100. They are kept
// apart so that the result cannot overwrite the residual.
template <class Pipeline>
Pipeline OnePixel(uint32_t pattern, bool signed_output) {
  Pipeline r;
  r.pattern_selector = pattern;
  r.output_addr = {0};
  r.output_stride = 1;
  r.input0_height = r.input0_width = 1;
  r.input1_addr = 100;
  r.input1_width = 1;
  r.signed_output = signed_output;
  return r;
}

// Multipliers have 26 fraction bits, so 1 << 25 is 0.5 and 1 << 24 is 0.25. The slot's shift then
// scales by a further power of two: multiplier 1.0 with shift 3 turns 3 into 24.
constexpr int32_t kOne = 1 << 26;  // multiplier 1.0

TEST(ActPipeline, BiasRequantisationAndNineBitClampInBothForms) {
  // Accumulator 1000 plus bias 24; vyn: slot 1 x 0.25 gives 256, clamped to
  // 255, then slot 0 x 0.5 plus 3.
  Machine v(T16(), {}, {});
  v.acc_mem_[0][0] = 1000;
  PutWord(v, 200, 24);
  v.Execute(kAct, vyn::BiasAddSetup{true, 200, {}, {}}, {});
  LoadSlot(v, 1, 1 << 24, 0);
  LoadSlot(v, 0, 1 << 25, 0, 3, 0, 600);
  v.Execute(kAct, OnePixel<vyn::RunPipeline>(3, false), {});
  // 255 x 0.5 is 127.5, which rounds up to 128, and the output zero point 3 makes 131.
  EXPECT_EQ(v.data_mem_[0][0], 131);

  // olvet1: the biased accumulator goes in unscaled: 1024 x 0.5 + 3 = 515,
  // saturated to a byte.
  Machine o(Olvet1(), {}, {});
  o.acc_mem_[0][0] = 1000;
  PutWord(o, 200, 24);
  o.Execute(kAct, vyn::olvet1::BiasAddSetup{true, 200, {}, {}}, {});
  LoadSlot(o, 0, 1 << 25, 0, 3);
  o.Execute(kAct, OnePixel<vyn::olvet1::RunPipeline>(0, false), {});
  EXPECT_EQ(o.data_mem_[0][0], 255);
  // The first run leaves accumulator and registers as they were, so the same 515 is now saturated
  // to the signed limit.
  o.Execute(kAct, OnePixel<vyn::olvet1::RunPipeline>(0, true), {});
  EXPECT_EQ(o.data_mem_[0][0], 127);
}

// One row of the vyn table. slot1 stands before slot0 because the accumulator meets them in that
// order: slot 1, the nine-bit clamp, the activation, then slot 0, or slot 2 for values not above
// zero under type 8. Slot 3 scales the residual.
struct VynCase {
  const char* name;
  uint32_t pattern;
  int32_t acc;
  uint8_t residual;
  int32_t activation_type;
  int32_t slot1, slot0, slot2, slot3;  // multipliers, shift 0
  int8_t slot1_shift;
  bool signed_output;
  uint8_t want;
};

// One channel through the vyn pipeline; offset 3 and max 6 for the
// activation; slot 0's output zero point 0, slot 3's zero points (2, 1).
TEST(ActPipeline, VynPipelineTable) {
  // The pattern is 4 x mode plus two low bits; low bits 3 let the requantised accumulator through
  // and 0 drops it. Residual 10 becomes 10 - 2 + 1 = 9 in slot 3, so pattern 8 + 3 with
  // accumulator 4 gives 4 x 9 = 36. In the shift -40 row the total right shift would be 26 + 40 =
  // 66, more than a 64-bit shift allows, hence the cap. signed_output also decides how the
  // residual byte is read.
  const VynCase cases[] = {
      {"pattern 0 writes 0", 0, 77, 5, 0, kOne, kOne, kOne, kOne, 0, false, 0},
      {"pattern 1 requantises but writes 0", 1, 77, 5, 0, kOne, kOne, kOne, kOne, 0, false, 0},
      {"accumulator alone", 3, 77, 5, 0, kOne, kOne, kOne, kOne, 0, false, 77},
      {"300 clamps to 255 before x 0.5", 3, 300, 0, 0, kOne, 1 << 25, 0, 0, 0, false, 128},
      {"-300 clamps to -256 before x 0.25", 3, -300, 0, 0, kOne, 1 << 24, 0, 0, 0, true, 0xC0},
      {"tie 2.5 goes up to 3", 3, 5, 0, 0, 1 << 25, kOne, 0, 0, 0, true, 3},
      {"tie -2.5 goes up to -2", 3, -5, 0, 0, 1 << 25, kOne, 0, 0, 0, true, 0xFE},
      {"shift 3 multiplies by 8", 3, 3, 0, 0, kOne, kOne, 0, 0, 3, false, 24},
      {"shift -40 caps the right shift", 3, 1 << 30, 0, 0, kOne, kOne, 0, 0, -40, false, 0},
      {"type 8 slot 2 for x <= 0", 3, -4, 0, 8, kOne, kOne, 1 << 24, 0, 0, true, 0xFF},
      {"type 8 slot 0 for x > 0", 3, 1, 0, 8, kOne, 2 * kOne, 0, 0, 0, true, 2},
      {"type 7: x * clip(x + 3, 0, 6)", 3, 5, 0, 7, kOne, kOne, 0, 0, 0, false, 30},
      {"type 2 clips below at 0", 3, -9, 0, 2, kOne, kOne, 0, 0, 0, true, 0},
      {"type 1 adds the offset", 3, 5, 0, 1, kOne, kOne, 0, 0, 0, false, 8},
      {"mode 1 adds the residual first", 4 + 3, 4, 10, 2, kOne, kOne, 0, kOne, 0, false, 6},
      {"mode 2 multiplies by the residual", 8 + 3, 4, 10, 4, kOne, kOne, 0, kOne, 0, false, 36},
      {"mode 3 adds after requantisation", 12 + 3, 4, 10, 0, kOne, kOne, 0, kOne, 0, false, 13},
      {"mode 3 without requantisation", 12, 4, 10, 0, kOne, kOne, 0, kOne, 0, false, 9},
      {"residual byte signed", 12, 0, 0xFF, 0, kOne, kOne, 0, kOne, 0, true, 0xFE},
      {"residual byte unsigned", 12, 0, 0xFF, 0, kOne, kOne, 0, kOne, 0, false, 254},
      {"mode 5 reads the residual but ignores it", 20 + 3, 4, 10, 0, kOne, kOne, 0, kOne, 0,
       false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each row keeps registers and memory of one case from reaching the next.
    Machine s(T16(), {}, {});
    s.acc_mem_[0][0] = c.acc;
    s.data_mem_[0][100] = c.residual;
    PutWord(s, 300, 6);  // max, then offset
    PutWord(s, 304, 3);
    vyn::ActivationSetup act;
    // The setup reads only the words its type calls for, one after the other from weight_addr.
    // With bit 2 set the max comes first, so it starts at 300; type 1 wants the offset alone and
    // must start at 304, or it would take the max 6 as its offset.
    act.weight_addr = c.activation_type & 2 ? 300 : 304;
    act.activation_type = static_cast<uint32_t>(c.activation_type);
    s.Execute(kAct, act, {});
    LoadSlot(s, 1, c.slot1, c.slot1_shift, 0, 0, 400);
    LoadSlot(s, 0, c.slot0, 0, 0, 0, 410);
    LoadSlot(s, 2, c.slot2, 0, 0, 0, 420);
    // The arguments are output zero point, then input zero point: slot 3 subtracts 2 before
    // scaling and adds 1 after.
    LoadSlot(s, 3, c.slot3, 0, 1, 2, 430);
    s.Execute(kAct, OnePixel<vyn::RunPipeline>(c.pattern, c.signed_output), {});
    EXPECT_EQ(s.data_mem_[0][0], c.want);
  }
}

// One row of the olvet1 table. requant0 and requant1 are the enable switches of slots 0 and 1;
// slot 2 has none here because it is used in place of slot 0 and obeys slot 0's switch.
struct Olvet1Case {
  const char* name;
  uint32_t pattern;
  int32_t acc;
  uint8_t residual;
  bool activation_enable;
  uint32_t activation_type;
  bool requant0, requant1;
  int32_t slot0, slot2;
  bool signed_output;
  uint8_t want;
};

// olvet1: max 6 and offset 3; slot 1 is x 0.5 with zero points (2, 1), slot
// 0's output zero point 0.
TEST(ActPipeline, Olvet1PipelineTable) {
  // Hard-swish is x * clip(x + 3, 0, 6): 2^27 x 6 scaled by the multiplier 1 / 2^26 gives 12. A
  // residual with slot 1 on becomes (10 - 2) x 0.5 + 1 = 5, so pattern 3 gives 5 + 5 = 10, and
  // pattern 2 with accumulator 0 gives 5 x 0.5 = 2.5, rounded up to 3. With slot 1 off the
  // residual is added as it stands.
  const Olvet1Case cases[] = {
      {"no requantisation: 300 saturates", 0, 300, 0, false, 0, false, false, 0, 0, false, 255},
      {"no requantisation, signed", 0, 300, 0, false, 0, false, false, 0, 0, true, 127},
      {"clip to max", 0, 100, 0, true, 0, false, false, 0, 0, false, 6},
      {"clip below 0", 0, -100, 0, true, 0, false, false, 0, 0, true, 0},
      {"other kinds pass", 0, -100, 0, true, 5, false, false, 0, 0, true, 0x9C},
      {"hard-swish of 4: 4 * 6", 0, 4, 0, true, 1, true, false, kOne, 0, false, 24},
      {"hard-swish below -3 gives 0", 0, -5, 0, true, 1, true, false, kOne, 0, true, 0},
      {"hard-swish of 2^27 narrows twice", 0, 1 << 27, 0, true, 1, true, false, 1, 0, false, 12},
      {"type 2 disabled still takes slot 2", 0, -8, 0, false, 2, true, false, kOne, 1 << 25, true,
       0xFC},
      {"type 2 slot 0 for x > 0", 0, 8, 0, false, 2, true, false, 1 << 25, kOne, true, 4},
      {"slot 2 under a disabled stage 0", 0, -8, 0, false, 2, false, false, kOne, 1 << 25, true,
       0xF8},
      {"pattern 2 adds the raw residual before", 2, 5, 10, true, 0, false, false, 0, 0, false, 6},
      {"pattern 3 adds the raw residual after", 3, 5, 10, true, 0, false, false, 0, 0, false, 15},
      {"pattern 3 requantised residual", 3, 5, 10, true, 0, false, true, 0, 0, false, 10},
      {"pattern 2 requantised residual x 0.5", 2, 0, 10, false, 0, true, true, 1 << 25, 0, false,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine s(Olvet1(), {}, {});
    s.acc_mem_[0][0] = c.acc;
    s.data_mem_[0][100] = c.residual;
    PutWord(s, 300, 6);
    PutWord(s, 304, 3);
    vyn::olvet1::ActivationSetup act;
    act.enable_flag = true;
    act.weight_addr = 300;
    act.activation_type = 1;
    s.Execute(kAct, act, {});  // loads max and offset
    // A disabled setup still stores the type but leaves max and offset alone, which is why they
    // are loaded by an enabled setup first.
    act.enable_flag = c.activation_enable;
    act.activation_type = c.activation_type;
    s.Execute(kAct, act, {});
    LoadSlot(s, 1, 1 << 25, 0, 1, 2, 400);
    LoadSlot(s, 0, c.slot0, 0, 0, 0, 410);
    LoadSlot(s, 2, c.slot2, 0, 0, 0, 420);
    // LoadSlot enables the slots it loads, so switching one off takes another setup afterwards.
    // This record's enable_flag is left at its default, which is off.
    vyn::olvet1::RequantizeSetup off;
    off.slot_selector = 0;
    if (!c.requant0) s.Execute(kAct, off, {});
    off.slot_selector = 1;
    if (!c.requant1) s.Execute(kAct, off, {});
    s.Execute(kAct, OnePixel<vyn::olvet1::RunPipeline>(c.pattern, c.signed_output), {});
    EXPECT_EQ(s.data_mem_[0][0], c.want);
  }
}

// Output one byte past the residual it reads: each element reads what the
// element before it wrote, 10 - 1 = 9, 9 - 1 = 8, and so on.
TEST(ActPipeline, OutputOverlappingTheResidualSeesEarlierElements) {
  Machine s(T16(), {}, {});
  LoadSlot(s, 3, kOne, 0, 1, 2, 430);  // residual - 2 + 1
  for (int w = 0; w < 4; ++w) s.data_mem_[0][100 + w] = static_cast<uint8_t>(10 * (w + 1));
  vyn::RunPipeline r;
  r.pattern_selector = 12;  // the residual alone
  r.input0_height = 1;
  r.input0_width = 4;
  r.input1_addr = 100;
  r.input1_width = 4;
  r.output_addr = {101};
  r.output_stride = 4;
  s.Execute(kAct, r, {});
  // Reading the whole row before writing would give 9, 19, 29, 39 instead.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(s.data_mem_[0][101 + w], 9 - w) << w;
}

// Rows go through the widest kernel the CPU has, elements (an output over
// its own residual) one at a time; both must leave the same bytes in every
// lane. Registers differ per lane and come from random weight bytes, so
// shifts past 63 and below -26, huge multipliers and every type and pattern
// bit meet accumulators at the 32-bit extremes; rows of 37 have a vector
// body and a tail.
template <class Pipeline>
void ExpectRowsAsElements(const vyn::Arch& arch, uint32_t cases) {
  uint64_t state = 11;
  // The fixed seed makes a failing case repeatable. Shifting by 33 keeps the top 31 bits, because
  // the low bits of such a generator repeat quickly; the results are therefore never negative when
  // cast to int32_t.
  const auto next = [&] { return static_cast<uint32_t>((state = state * 6364136223846793005u + 1442695040888963407u) >> 33); };
  // A tile is 2 x 37 = 74 bytes, so the residual at 1000 to 1073 and the separate output at 1500
  // to 1573 cannot overlap.
  constexpr uint32_t kWidth = 37, kHeight = 2, kResidual = 1000, kApart = 500;
  // Registers a case's setups leave alone keep an earlier case's random values.
  Machine s(arch, {}, {});
  for (uint32_t k = 0; k < cases; ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    // The setups below read the bias word at 200, the activation words from 204 and one slot every
    // 8 bytes from 212. A slot uses five bytes, so no two setups share any.
    for (auto& lane : s.weight_mem_) {
      for (uint32_t a = 200; a < 240; ++a) lane[a] = static_cast<int8_t>(next());
    }
    const bool olvet1 = s.is_olvet1_;
    if (olvet1) {
      s.Execute(kAct, vyn::olvet1::BiasAddSetup{next() % 2 == 0, 200, {}, {}}, {});
      vyn::olvet1::ActivationSetup act;
      act.enable_flag = next() % 4 != 0;
      act.activation_type = next() % 4;
      act.weight_addr = 204;
      s.Execute(kAct, act, {});
      for (uint32_t slot = 0; slot < 3; ++slot) {
        vyn::olvet1::RequantizeSetup q;
        q.slot_selector = slot;
        q.enable_flag = next() % 4 != 0;
        q.weight_addr = 212 + 8 * slot;
        q.input_zero_point = next();
        q.output_zero_point = next();
        s.Execute(kAct, q, {});
      }
    } else {
      s.Execute(kAct, vyn::BiasAddSetup{next() % 2 == 0, 200, {}, {}}, {});
      vyn::ActivationSetup act;
      // Sixteen types cover all combinations of the four activation bits: offset, clip, multiply
      // and the slot 2 choice.
      act.activation_type = next() % 16;
      act.weight_addr = 204;
      s.Execute(kAct, act, {});
      for (uint32_t slot = 0; slot < 4; ++slot) {
        vyn::RequantizeSetup q;
        q.slot_selector = slot;
        q.weight_addr = 212 + 8 * slot;
        q.input_zero_point = next();
        q.output_zero_point = next();
        s.Execute(kAct, q, {});
      }
    }
    const int32_t extremes[] = {INT32_MIN, INT32_MAX, 0, -1, 1 << 26, -(1 << 26)};
    for (auto& lane : s.acc_mem_) {
      for (uint32_t a = 0; a < kWidth * kHeight; ++a) {
        // The random right shift spreads the magnitudes from 31 bits down to zero. Negative
        // accumulators come from the extremes, which are drawn about one time in four.
        lane[a] = next() % 4 == 0 ? extremes[next() % 6] : static_cast<int32_t>(next()) >> (next() % 32);
      }
    }
    for (auto& lane : s.data_mem_) {
      for (uint32_t a = 0; a < kWidth * kHeight; ++a) lane[kResidual + a] = static_cast<uint8_t>(next());
    }
    Pipeline r;
    // For vyn, 32 patterns cover the two low bits with modes 0 to 7; olvet1 uses the plain
    // selectors 0 to 4.
    r.pattern_selector = olvet1 ? next() % 5 : next() % 32;
    r.signed_output = next() % 2 == 0;
    r.input0_height = r.input1_height = kHeight;
    r.input0_width = r.input1_width = r.output_stride = kWidth;
    r.input1_addr = kResidual;
    r.output_addr = {kResidual + kApart};
    // The separate output must run first, since the second run overwrites the residual both need.
    // In that second run each element lands on the very byte it read, so no element sees another's
    // result and the two outputs must agree.
    s.Execute(kAct, r, {});
    r.output_addr = {kResidual};
    s.Execute(kAct, r, {});
    for (uint32_t c = 0; c < s.data_mem_.size(); ++c) {
      const auto& lane = s.data_mem_[c];
      for (uint32_t a = 0; a < kWidth * kHeight; ++a) {
        // A mismatch returns from this helper only, so the caller still goes on to the other
        // record form.
        ASSERT_EQ(lane[kResidual + kApart + a], lane[kResidual + a]) << "lane " << c << ", element " << a;
      }
    }
  }
}

TEST(ActPipeline, RowsGiveTheBytesOfElementOrder) {
  ExpectRowsAsElements<vyn::RunPipeline>(T16(), 300);
  ExpectRowsAsElements<vyn::olvet1::RunPipeline>(Olvet1(), 300);
}

TEST(ActPipeline, WritesEveryOutputAddressAndTraces) {
  const auto dir = std::filesystem::temp_directory_path() / "ruvo_act_pipeline_trace";
  // Traces left by an earlier run would upset the comparison of the whole file below.
  std::filesystem::remove_all(dir);
  Machine s(T16(), {}, {});
  s.SetTraceTransactions(dir, {});
  // Pattern 3 passes the accumulator through slot 1 and then slot 0, so both need multiplier 1.0
  // for the values to arrive unchanged.
  LoadSlot(s, 1, kOne, 0);
  LoadSlot(s, 0, kOne, 0, 0, 0, 600);
  // 2x2 accumulators at 40 in lane 2: 1, 2, 3, 4; rows 8 apart in the output.
  for (int a = 0; a < 4; ++a) s.acc_mem_[2][40 + a] = a + 1;
  vyn::RunPipeline r;
  r.pattern_selector = 3;
  r.input0_addr = 40;
  r.input0_height = r.input0_width = 2;
  r.output_addr = {1000, 2000};
  r.output_stride = 8;
  s.Execute(kAct, r, {});
  for (const uint32_t base : {1000u, 2000u}) {
    EXPECT_EQ(s.data_mem_[2][base + 0], 1);
    EXPECT_EQ(s.data_mem_[2][base + 1], 2);
    EXPECT_EQ(s.data_mem_[2][base + 8], 3);
    EXPECT_EQ(s.data_mem_[2][base + 9], 4);
  }
  std::ifstream in(dir / "act0" / "ch2.hex");
  std::string lines, line;
  while (std::getline(in, line)) lines += line + "\n";
  // Trace addresses are offsets within the output tile, without the base, and an element appears
  // once even though it was written to two places. The second row starts at 8, the output stride.
  EXPECT_EQ(lines, "00000000 01\n00000001 02\n00000008 03\n00000009 04\n");

  // No output address: nothing written, the trace still runs.
  r.output_addr = {};
  r.input0_height = 1;
  // A new value tells this run's trace lines from the earlier ones.
  s.acc_mem_[2][40] = 9;
  s.Execute(kAct, r, {});
  EXPECT_EQ(s.data_mem_[2][1000], 1);
  std::ifstream again(dir / "act0" / "ch2.hex");
  lines.clear();
  while (std::getline(again, line)) lines += line + "\n";
  // A line is twelve characters with its newline, so the last 24 are the two elements of this run.
  EXPECT_EQ(lines.substr(lines.size() - 24), "00000000 09\n00000001 02\n");
  std::filesystem::remove_all(dir);
}

TEST(ActSetups, LoadWhatTheirFlagsAndTypesSay) {
  Machine s(T16(), {}, {});
  // The reference stays useful across the Execute calls because setups change the registers in
  // place.
  auto& st = std::get<ActStateImpl>(s.act_states_[0]);
  for (int c = 0; c < 16; ++c) {
    // Lane c holds the word c at 100 and 50 + c at 104, so a value shows both its lane and its
    // address.
    for (int k = 0; k < 4; ++k) s.weight_mem_[c][100 + k] = static_cast<int8_t>(k == 0 ? c : 0);
    for (int k = 0; k < 4; ++k) s.weight_mem_[c][104 + k] = static_cast<int8_t>(k == 0 ? 50 + c : 0);
  }
  // Little-endian words per lane: 0x80 0xFF 0xFF 0xFF in lane 3 is -128.
  s.weight_mem_[3][100] = -128;
  for (int k = 1; k < 4; ++k) s.weight_mem_[3][100 + k] = -1;

  s.Execute(kAct, vyn::BiasAddSetup{true, 100, {}, {}}, {});
  EXPECT_TRUE(st.bias_enable);
  EXPECT_EQ(st.bias[1], 1);
  EXPECT_EQ(st.bias[3], -128);
  // Loading from 104 would have put 51 in lane 1; a disabled bias setup must leave the old 1.
  s.Execute(kAct, vyn::BiasAddSetup{false, 104, {}, {}}, {});
  EXPECT_FALSE(st.bias_enable);
  EXPECT_EQ(st.bias[1], 1);  // kept

  const struct {
    uint32_t type;
    int32_t max1, offset1;  // channel 1 after the setup at 100
  } types[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 51}, {4, 0, 0}};
  // Max and offset are cleared before each type, since a setup does not touch what its type does
  // not load. Type 3 takes max 1 from address 100 and offset 51 from 104, while type 1 finds its
  // offset at 100.
  for (const auto& t : types) {
    SCOPED_TRACE(t.type);
    st.activation_max.assign(16, 0);
    st.activation_offset.assign(16, 0);
    vyn::ActivationSetup act;
    act.weight_addr = 100;
    act.activation_type = t.type;
    s.Execute(kAct, act, {});
    EXPECT_EQ(st.activation_type, static_cast<int32_t>(t.type));
    EXPECT_EQ(st.activation_max[1], t.max1);
    EXPECT_EQ(st.activation_offset[1], t.offset1);
  }

  vyn::RequantizeSetup rq;
  rq.slot_selector = 3;
  rq.weight_addr = 100;
  rq.input_zero_point = 0x1FF;     // low byte: -1
  rq.output_zero_point = -200;     // low byte 0x38: 56
  s.Execute(kAct, rq, {});
  EXPECT_EQ(st.requant_multiplier[3][2], 2);
  EXPECT_EQ(st.requant_shift[3][2], 52);
  EXPECT_EQ(st.requant_input_zero_point[3], -1);
  EXPECT_EQ(st.requant_output_zero_point[3], 56);
  // Slots 0 to 3 exist in this form.
  rq.slot_selector = 4;
  EXPECT_THROW(s.Execute(kAct, rq, {}), std::out_of_range);

  // Parameters beyond the weight lane.
  vyn::BiasAddSetup beyond{true, static_cast<uint32_t>(s.weight_mem_[0].size() - 2), {}, {}};
  EXPECT_THROW(s.Execute(kAct, beyond, {}), std::out_of_range);
}

TEST(ActSetups, Olvet1EnablesKeepOldParameters) {
  Machine s(Olvet1(), {}, {});
  auto& st = std::get<ActStateOlvet1Impl>(s.act_states_[0]);
  PutWord(s, 100, 7);
  PutWord(s, 104, 9);
  vyn::olvet1::ActivationSetup act;
  act.enable_flag = true;
  act.weight_addr = 100;
  act.activation_type = 1;
  s.Execute(kAct, act, {});
  EXPECT_EQ(st.activation_max[5], 7);
  EXPECT_EQ(st.activation_offset[5], 9);
  // The changed word would show up as max 1 if the disabled setup still loaded it.
  PutWord(s, 100, 1);
  act.enable_flag = false;
  act.activation_type = 0;
  s.Execute(kAct, act, {});
  EXPECT_FALSE(st.activation_enable);
  EXPECT_EQ(st.activation_type, 0);
  EXPECT_EQ(st.activation_max[5], 7);

  vyn::olvet1::RequantizeSetup rq;
  rq.slot_selector = 2;
  rq.weight_addr = 100;
  rq.input_zero_point = 5;
  rq.output_zero_point = 200;  // stored as a signed byte
  // With enable_flag off, the multiplier stays 0 but both zero points are stored all the same.
  s.Execute(kAct, rq, {});
  EXPECT_FALSE(st.requant_enable[2]);
  EXPECT_EQ(st.requant_multiplier[2][5], 0);
  EXPECT_EQ(st.requant_input_zero_point[2], 5);
  EXPECT_EQ(st.requant_output_zero_point[2], -56);
  // This form has three slots, 0 to 2.
  rq.slot_selector = 3;
  EXPECT_THROW(s.Execute(kAct, rq, {}), std::out_of_range);
}

TEST(ActSetups, RecordOfTheOtherFormIsRefused) {
  Machine s(Olvet1(), {}, {});
  try {
    s.Execute(kAct, vyn::ActivationSetup{}, {});
    FAIL();
  } catch (const std::bad_variant_access& e) {
    EXPECT_STREQ(e.what(), "Unexpected index");
  }
  Machine v(T16(), {}, {});
  EXPECT_THROW(v.Execute(kAct, vyn::olvet1::RequantizeSetup{}, {}), std::bad_variant_access);
  EXPECT_THROW(v.Execute(kAct, vyn::olvet1::RunPipeline{}, {}), std::bad_variant_access);
  // Bias and scale setups serve both forms.
  EXPECT_NO_THROW(v.Execute(kAct, vyn::olvet1::BiasAddSetup{}, {}));
}

// Entry k of a table at address a: stream bytes 8k..8k+7 across the lanes.
void PutEntry(Machine& s, uint32_t table, int k, int16_t x0, int16_t x1, int16_t weight,
              int8_t shift) {
  const int b = 8 * k;
  const auto lanes = static_cast<int>(s.weight_mem_.size());
  int8_t* e[8];
  // The stream runs across the lanes first and then to the next address. With 16 lanes, entry 3
  // starts at byte 24, which is lane 8 at table + 1.
  for (int j = 0; j < 8; ++j) e[j] = &s.weight_mem_[(b + j) % lanes][table + (b + j) / lanes];
  *e[0] = static_cast<int8_t>(x0 & 0xFF);
  *e[1] = static_cast<int8_t>(x0 >> 8);
  *e[2] = static_cast<int8_t>(x1 & 0xFF);
  *e[3] = static_cast<int8_t>(x1 >> 8);
  *e[4] = static_cast<int8_t>(weight & 0xFF);
  *e[5] = static_cast<int8_t>(weight >> 8);
  *e[6] = 99;  // not read
  *e[7] = shift;
}

TEST(ActSetups, ScaleSetupTakesEntriesFromStartAndMovesThemByTheOffset) {
  Machine s(T16(), {}, {});
  auto& st = std::get<ActStateImpl>(s.act_states_[0]);
  PutEntry(s, 50, 2, 300, 301, -2, 1);   // lanes 0-7 at 51
  PutEntry(s, 50, 3, 0x1234, 5, 16384, -3);  // lanes 8-15 at 51
  vyn::ScaleSetup r;
  r.weight_addr = 50;
  r.dimension_selector = 1;
  // Entries 2 and 3 of the table land at positions 0 and 1. The offset is subtracted from both
  // source indices, so 300 and 301 become 10 and 11, and 5 becomes -285 without being clamped.
  r.dimension_start = 2;
  r.dimension_size = 2;
  r.dimension_offset = 290;
  s.Execute(kAct, r, {});
  EXPECT_EQ(st.scale_source[1][0], (std::pair<int16_t, int16_t>{10, 11}));
  EXPECT_EQ(st.scale_weight[1][0], -2);
  EXPECT_EQ(st.scale_shift[1][0], 1);
  EXPECT_EQ(st.scale_source[1][1], (std::pair<int16_t, int16_t>{0x1234 - 290, 5 - 290}));
  EXPECT_EQ(st.scale_weight[1][1], 16384);
  EXPECT_EQ(st.scale_shift[1][1], -3);
  EXPECT_EQ(st.scale_weight[0][0], 0);  // the other dimension untouched

  // The table holds 16 positions: 16 fill it, 17 throw after the first 16.
  r.dimension_selector = 0;
  r.dimension_start = 0;
  r.dimension_offset = 0;
  r.dimension_size = 16;
  for (int k = 0; k < 17; ++k) PutEntry(s, 50, k, k, k, 7, 0);
  s.Execute(kAct, r, {});
  EXPECT_EQ(st.scale_source[0][15].first, 15);
  r.weight_addr = 100;
  // New source values make the partial load visible: entry 15 now holds 40 + 15 = 55, which is
  // found in the register although the setup throws at the seventeenth entry.
  for (int k = 0; k < 17; ++k) PutEntry(s, 100, k, 40 + k, 0, 0, 0);
  r.dimension_size = 17;
  EXPECT_THROW(s.Execute(kAct, r, {}), std::out_of_range);
  EXPECT_EQ(st.scale_source[0][15].first, 55);
  // Only dimensions 0 and 1 exist, so even a single entry is refused.
  r.dimension_selector = 2;
  r.dimension_size = 1;
  EXPECT_THROW(s.Execute(kAct, r, {}), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::sim::detail

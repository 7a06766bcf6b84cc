// Act unit: the setups that load its registers from the weight lanes, and the
// pipeline that turns accumulators (and a residual) into output bytes, in the
// vyn form (9-bit intermediates) and the olvet1 form (32-bit intermediates).

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "arithmetic/fixed_point.h"
#include "arithmetic/integer_arith.h"
#include "sim/cell_access.h"
#include "sim/lane_pair_products.h"
#include "sim/output_check.h"
#include "sim/simulator.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ruvo::sim::detail {

namespace {

using execute::Saturate;
using execute::WrapAdd;
using execute::WrapMul;
using execute::WrapShiftLeft;
using execute::quantized_ops::RequantStep;

// Fraction bits of every requantisation multiplier, plus one.
constexpr int kRequantDepth = 27;

// An act state of the other form than the record's.
struct WrongActState : std::bad_variant_access {
  const char* what() const noexcept override { return "Unexpected index"; }
};

template <class Form>
Form& ActForm(ActState& state) {
  if (auto* form = std::get_if<Form>(&state)) return *form;
  throw WrongActState();
}

// Per-channel parameters: lane c holds channel c's copy; words little-endian.
int32_t Word(const Machine& s, uint32_t lane, uint64_t address) {
  const auto& bytes = s.weight_mem_.at(lane);
  uint32_t word = 0;
  for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<uint8_t>(bytes.at(address + i));
  return static_cast<int32_t>(word);
}

int8_t Byte(const Machine& s, uint32_t lane, uint64_t address) {
  return s.weight_mem_.at(lane).at(address);
}

// v * m * 2^(s - 26), halves toward +inf; a positive shift counts modulo 64.
int64_t RQ(int64_t v, int32_t m, int s) {
  return execute::quantized_ops::ScaleByFixedPoint(v, m, s > 0 ? s % 64 : s, kRequantDepth);
}

// RQ(v - z_in, m, s) + z_out saturated to [min, max] as a step with fixed
// shifts. The sum cannot wrap: RQ shifts right by at least 26.
RequantStep StepOf(int32_t m, int s, int64_t min, int64_t max) {
  const int e = s > 0 ? s % 64 : s;
  const int right = std::min(63, kRequantDepth - 1 + (e < 0 ? -e : 0));
  return {std::max(e, 0), right, m, int64_t{1} << (right - 1), min, max};
}

template <class Registers>
RequantStep Step9(const Registers& st, uint32_t c, int slot) {
  return StepOf(st.requant_multiplier[slot][c], st.requant_shift[slot][c], -256, 255);
}

template <class Registers>
RequantStep Step32(const Registers& st, uint32_t c, int slot) {
  return StepOf(st.requant_multiplier[slot][c], st.requant_shift[slot][c], INT32_MIN, INT32_MAX);
}

template <class Registers>
void CheckSlot(uint32_t slot) {
  if (slot >= Registers::kSlots) {
    throw std::out_of_range("RequantizeSetup: slot_selector " + std::to_string(slot) +
                            " beyond the " + std::to_string(Registers::kSlots) +
                            " requantisation slots");
  }
}

template <class Registers>
void LoadRequantSlot(const Machine& s, Registers& st, uint32_t slot, uint32_t weight_addr) {
  for (uint32_t c = 0; c < static_cast<uint32_t>(s.arch_.channels); ++c) {
    st.requant_multiplier[slot].at(c) = Word(s, c, weight_addr);
    st.requant_shift[slot].at(c) = Byte(s, c, uint64_t{weight_addr} + 4);
  }
}

// The pipeline formulas below take one element as an int64_t or eight as
// Lanes, GCC's vector of eight 64-bit lanes, whose operators wrap and whose
// comparisons give all-ones or zero masks. Every helper is inlined, so no
// vector crosses a call and the vector ABI warning does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using Lanes = int64_t __attribute__((vector_size(64)));
using UnsignedLanes = uint64_t __attribute__((vector_size(64)));
constexpr uint32_t kLanes = 8;

[[gnu::always_inline]] inline int64_t Mask(bool on) { return on ? -1 : 0; }
[[gnu::always_inline]] inline Lanes Mask(const Lanes& on) { return on; }
[[gnu::always_inline]] inline int64_t Add(int64_t a, int64_t b) { return WrapAdd(a, b); }
[[gnu::always_inline]] inline Lanes Add(const Lanes& a, int64_t b) { return Lanes((UnsignedLanes)a + uint64_t(b)); }
[[gnu::always_inline]] inline int64_t Mul(int64_t a, int64_t b) { return WrapMul(a, b); }
[[gnu::always_inline]] inline Lanes Mul(const Lanes& a, int64_t b) { return Lanes((UnsignedLanes)a * uint64_t(b)); }
[[gnu::always_inline]] inline Lanes Mul(const Lanes& a, const Lanes& b) { return Lanes((UnsignedLanes)a * (UnsignedLanes)b); }
[[gnu::always_inline]] inline int64_t ShiftLeft(int64_t a, int n) { return WrapShiftLeft(a, n); }
[[gnu::always_inline]] inline Lanes ShiftLeft(const Lanes& a, int n) { return Lanes((UnsignedLanes)a << n); }
template <class T, class U>
[[gnu::always_inline]] inline T Min(const T& a, const U& b) {
  return a < b ? a : T{} + b;
}
template <class T, class U>
[[gnu::always_inline]] inline T Max(const T& a, const U& b) {
  return a > b ? a : T{} + b;
}
// a where the mask is all ones, b where it is 0.
template <class T, class U>
[[gnu::always_inline]] inline T Select(const T& mask, const T& a, const U& b) {
  return (a & mask) | (b & ~mask);
}

// RequantStep's value, for one element or eight.
template <class T>
[[gnu::always_inline]] inline T Requantize(const RequantStep& s, const T& v, int64_t z_in, int64_t z_out) {
  const T scaled = Add(Mul(ShiftLeft(v - z_in, s.left), s.significand), s.round) >> s.right;
  return Max(Min(scaled, s.max - z_out), s.min - z_out) + z_out;
}

// y < 0 ? 0 : min(y, max): a negative max stays the result for y >= 0.
template <class T>
[[gnu::always_inline]] inline T Clip(const T& y, int64_t max) {
  return Select(Mask(y < 0), T{}, Min(y, max));
}

// The pipelines below are one lane's registers and one instruction's fields:
// Apply takes an accumulator and the residual byte (signed with a signed
// output) to the value before the output saturation. Every choice the
// registers make is an all-ones or zero mask. A mode that takes no residual
// still has its byte read and dropped. The masks the instruction sets alike
// for every element also skip the parts they would drop: the same values,
// without the 64-bit products nothing uses.

// vyn: bit 0 of the pattern takes the accumulator, bit 1 runs the output
// requantisation, the bits above select the residual mode; type bits 0 to 3
// add the offset, clip to [0, max], multiply, and pick slot 2 for x <= 0.
struct VynPipeline {
  static constexpr bool kVectorises = true;
  int64_t bias;
  RequantStep into;  // slot 1
  int64_t take_accumulator;
  RequantStep residual_step;  // slot 3
  int64_t residual_in;
  int64_t residual_out;
  int64_t add_residual;       // mode 1
  int64_t multiply_residual;  // mode 2
  int64_t output_residual;    // mode 3
  int64_t offset;             // 0 without type bit 0
  int64_t clip;
  int64_t max;
  int64_t product;
  int64_t leaky;
  RequantStep above;  // slot 0
  RequantStep below;  // slot 2
  int64_t output_zero;
  int64_t requantize_output;

  template <class T>
  [[gnu::always_inline]] T Apply(const T& acc, const T& byte) const {
    const bool residual = add_residual | multiply_residual | output_residual;
    const T res = residual ? Requantize(residual_step, byte, residual_in, residual_out) : T{};
    const T x = (take_accumulator ? Requantize(into, acc + bias, 0, 0) : T{}) + (res & add_residual);
    T y = Select(T{} + clip, Clip(x + offset, max), x + offset);
    if (product) y = Mul(y, Select(T{} + multiply_residual, res, x));
    if (!requantize_output) return res & output_residual;
    const T above_q = Requantize(above, y, 0, output_zero);
    const T q = leaky ? Select(Mask(x <= 0), Requantize(below, y, 0, output_zero), above_q) : above_q;
    return (res & output_residual) + q;
  }
};

VynPipeline PipelineOf(const ActStateImpl& st, const vyn::RunPipeline& r, uint32_t c) {
  const uint32_t mode = r.pattern_selector >> 2;
  const int32_t t = st.activation_type;
  VynPipeline p{};
  p.bias = st.bias_enable ? st.bias[c] : 0;
  p.into = Step9(st, c, 1);
  p.take_accumulator = Mask(r.pattern_selector & 1);
  p.residual_step = Step9(st, c, 3);
  p.residual_in = st.requant_input_zero_point[3];
  p.residual_out = st.requant_output_zero_point[3];
  p.add_residual = Mask(mode == 1);
  p.multiply_residual = Mask(mode == 2);
  p.output_residual = Mask(mode == 3);
  p.offset = t & 1 ? st.activation_offset[c] : 0;
  p.clip = Mask(t & 2);
  p.max = st.activation_max[c];
  p.product = Mask(t & 4);
  p.leaky = Mask(t & 8);
  p.above = Step9(st, c, 0);
  p.below = Step9(st, c, 2);
  p.output_zero = st.requant_output_zero_point[0];
  p.requantize_output = Mask(r.pattern_selector & 2);
  return p;
}

bool ReadsResidual(const vyn::RunPipeline& r) { return (r.pattern_selector >> 2) != 0; }

// olvet1: the accumulator always enters unscaled, the residual is added
// before (pattern 2) or after (pattern 3) the rest; slot 2 serves x <= 0
// under type 2 whether the activation is enabled or not. A hard-swish
// narrows its operands and hands the dropped bits to the output
// requantisation, a shift per element: that form runs one element at a time.
template <bool kHardSwish>
struct Olvet1Pipeline {
  static constexpr bool kVectorises = !kHardSwish;
  int64_t bias;
  RequantStep residual_step;  // slot 1
  int64_t residual_in;
  int64_t residual_out;
  int64_t requantize_residual;
  int64_t residual_before;
  int64_t residual_after;
  int64_t clip;
  int64_t max;
  int64_t offset;
  int64_t leaky;
  RequantStep above;  // slot 0
  RequantStep below;  // slot 2
  int32_t multiplier;  // slot 0's registers, for the hard-swish's extra shift
  int32_t shift;
  int64_t output_zero;
  int64_t requantize_output;

  template <class T>
  [[gnu::always_inline]] T Apply(const T& acc, const T& byte) const {
    const T res = requantize_residual && (residual_before | residual_after)
                      ? Requantize(residual_step, byte, residual_in, residual_out)
                      : byte;
    T x = acc + bias + (res & residual_before);
    if constexpr (kHardSwish) {
      int extra_shift = 0;
      const int64_t narrowed = execute::quantized_ops::IntRenorm(x, 27, &extra_shift);
      const int64_t gate = x + offset;
      x = gate < 0 ? 0
                   : execute::quantized_ops::IntRenorm(WrapMul(std::min(gate, max), narrowed), 32,
                                                       &extra_shift);
      if (requantize_output) x = Saturate<int32_t>(WrapAdd(RQ(x, multiplier, shift + extra_shift), output_zero));
    } else {
      x = Select(T{} + clip, Clip(x, max), x);
      if (requantize_output) {
        const T above_q = Requantize(above, x, 0, output_zero);
        x = leaky ? Select(Mask(x <= 0), Requantize(below, x, 0, output_zero), above_q) : above_q;
      }
    }
    return x + (res & residual_after);
  }
};

template <bool kHardSwish>
Olvet1Pipeline<kHardSwish> PipelineOf(const ActStateOlvet1Impl& st, const vyn::olvet1::RunPipeline& r,
                                      uint32_t c) {
  Olvet1Pipeline<kHardSwish> p{};
  p.bias = st.bias_enable ? st.bias[c] : 0;
  p.residual_step = Step32(st, c, 1);
  p.residual_in = st.requant_input_zero_point[1];
  p.residual_out = st.requant_output_zero_point[1];
  p.requantize_residual = Mask(st.requant_enable[1]);
  p.residual_before = Mask(r.pattern_selector == 2);
  p.residual_after = Mask(r.pattern_selector == 3);
  p.clip = Mask(st.activation_enable && st.activation_type == 0);
  p.max = st.activation_max[c];
  p.offset = st.activation_offset[c];
  p.leaky = Mask(st.activation_type == 2);
  p.above = Step32(st, c, 0);
  p.below = Step32(st, c, 2);
  p.multiplier = st.requant_multiplier[0][c];
  p.shift = st.requant_shift[0][c];
  p.output_zero = st.requant_output_zero_point[0];
  p.requantize_output = Mask(st.requant_enable[0]);
  return p;
}

bool ReadsResidual(const vyn::olvet1::RunPipeline& r) {
  return r.pattern_selector == 2 || r.pattern_selector == 3;
}

// Calls run(pipeline_of), where pipeline_of(c) is lane c's pipeline in the
// form the registers ask for.
template <class Run>
void WithPipeline(const ActStateImpl& st, const vyn::RunPipeline& r, const Run& run) {
  run([&](uint32_t c) { return PipelineOf(st, r, c); });
}

template <class Run>
void WithPipeline(const ActStateOlvet1Impl& st, const vyn::olvet1::RunPipeline& r, const Run& run) {
  if (st.activation_enable && st.activation_type == 1) {
    return run([&](uint32_t c) { return PipelineOf<true>(st, r, c); });
  }
  run([&](uint32_t c) { return PipelineOf<false>(st, r, c); });
}

// One element's output byte.
template <class Byte, class Pipeline>
[[gnu::always_inline]] inline uint8_t OutputByte(const Pipeline& p, int32_t acc, uint8_t residual) {
  constexpr int64_t kMin = std::numeric_limits<Byte>::min(), kMax = std::numeric_limits<Byte>::max();
  return static_cast<uint8_t>(std::clamp<int64_t>(p.Apply(int64_t{acc}, int64_t{static_cast<Byte>(residual)}), kMin, kMax));
}

template <class Byte, class Pipeline>
void RowPlain(const Pipeline& p, const int32_t* acc, const uint8_t* residual, uint32_t width, uint8_t* out) {
  for (uint32_t w = 0; w < width; ++w) out[w] = OutputByte<Byte>(p, acc[w], residual[w]);
}

#if defined(__x86_64__)
// Eight elements at a time; the last group of fewer through masked loads and
// stores, which touch nothing past the row.
template <class Byte, class Pipeline>
[[gnu::target("avx512f,avx512bw,avx512dq,avx512vl")]] void RowAvx512(const Pipeline& p, const int32_t* acc,
                                                                  const uint8_t* residual, uint32_t width,
                                                                  uint8_t* out) {
  for (uint32_t w = 0; w < width; w += kLanes) {
    const __mmask8 m = width - w >= kLanes ? 0xFF : static_cast<__mmask8>((1u << (width - w)) - 1);
    const __m128i bytes = _mm_maskz_loadu_epi8(m, residual + w);
    const Lanes y = p.Apply(Lanes(_mm512_cvtepi32_epi64(_mm256_maskz_loadu_epi32(m, acc + w))),
                            Lanes(std::is_signed_v<Byte> ? _mm512_cvtepi8_epi64(bytes) : _mm512_cvtepu8_epi64(bytes)));
    const Lanes o = Max(Min(y, int64_t{std::numeric_limits<Byte>::max()}), int64_t{std::numeric_limits<Byte>::min()});
    _mm512_mask_cvtepi64_storeu_epi8(out + w, m, __m512i(o));
  }
}
#endif

// Output bytes [0, width) of one row through the fastest kernel.
template <class Pipeline>
void PipelineRow(const Pipeline& p, const int32_t* acc, const uint8_t* residual, uint32_t width,
                 bool signed_output, uint8_t* out) {
  const auto row = [&](auto byte) {
    using Byte = decltype(byte);
#if defined(__x86_64__)
    if constexpr (Pipeline::kVectorises) {
      if (FastestKernelIsa() == KernelIsa::kAvx512) return RowAvx512<Byte>(p, acc, residual, width, out);
    }
#endif
    RowPlain<Byte>(p, acc, residual, width, out);
  };
  if (signed_output) return row(int8_t{});
  row(uint8_t{});
}

}  // namespace

template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicBiasAddSetup<Set>& r,
                      const debug::Location& /*loc*/) {
  std::visit(
      [&](auto& st) {
        st.bias_enable = r.enable_flag;
        if (!r.enable_flag) return;
        for (uint32_t c = 0; c < static_cast<uint32_t>(arch_.channels); ++c) {
          st.bias.at(c) = Word(*this, c, r.weight_addr);
        }
      },
      act_states_.at(unit.index));
}

void Machine::Execute(const vyn::Unit& unit, const vyn::ActivationSetup& r,
                      const debug::Location& /*loc*/) {
  auto& st = ActForm<ActStateImpl>(act_states_.at(unit.index));
  const auto t = static_cast<int32_t>(r.activation_type);
  st.activation_type = t;
  for (uint32_t c = 0; c < static_cast<uint32_t>(arch_.channels); ++c) {
    if (t & 2) {
      st.activation_max.at(c) = Word(*this, c, r.weight_addr);
      if (t & 1) st.activation_offset.at(c) = Word(*this, c, uint64_t{r.weight_addr} + 4);
    } else if (t & 1) {
      st.activation_offset.at(c) = Word(*this, c, r.weight_addr);
    }
  }
}

void Machine::Execute(const vyn::Unit& unit, const vyn::olvet1::ActivationSetup& r,
                      const debug::Location& /*loc*/) {
  auto& st = ActForm<ActStateOlvet1Impl>(act_states_.at(unit.index));
  st.activation_enable = r.enable_flag;
  st.activation_type = static_cast<int32_t>(r.activation_type);
  if (!r.enable_flag) return;
  for (uint32_t c = 0; c < static_cast<uint32_t>(arch_.channels); ++c) {
    st.activation_max.at(c) = Word(*this, c, r.weight_addr);
    if (r.activation_type == 1) {
      st.activation_offset.at(c) = Word(*this, c, uint64_t{r.weight_addr} + 4);
    }
  }
}

void Machine::Execute(const vyn::Unit& unit, const vyn::RequantizeSetup& r,
                      const debug::Location& /*loc*/) {
  auto& st = ActForm<ActStateImpl>(act_states_.at(unit.index));
  CheckSlot<ActStateImpl>(r.slot_selector);
  st.requant_input_zero_point[r.slot_selector] = static_cast<int8_t>(r.input_zero_point);
  st.requant_output_zero_point[r.slot_selector] = static_cast<int8_t>(r.output_zero_point);
  LoadRequantSlot(*this, st, r.slot_selector, r.weight_addr);
}

void Machine::Execute(const vyn::Unit& unit, const vyn::olvet1::RequantizeSetup& r,
                      const debug::Location& /*loc*/) {
  auto& st = ActForm<ActStateOlvet1Impl>(act_states_.at(unit.index));
  CheckSlot<ActStateOlvet1Impl>(r.slot_selector);
  st.requant_enable[r.slot_selector] = r.enable_flag;
  st.requant_input_zero_point[r.slot_selector] = static_cast<int8_t>(r.input_zero_point);
  st.requant_output_zero_point[r.slot_selector] = static_cast<int8_t>(r.output_zero_point);
  if (r.enable_flag) LoadRequantSlot(*this, st, r.slot_selector, r.weight_addr);
}

// Table position i takes stored entry dimension_start + i, its source
// coordinates moved by dimension_offset into the tile as it lies in the data
// memory. An entry is 8 bytes of one byte stream across the weight lanes.
template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicScaleSetup<Set>& r,
                      const debug::Location& /*loc*/) {
  if (r.dimension_selector != 0 && r.dimension_selector != 1) {
    throw std::out_of_range("ScaleSetup: dimension_selector " +
                            std::to_string(r.dimension_selector) + " is neither 0 nor 1");
  }
  const int d = r.dimension_selector;
  std::visit(
      [&](auto& st) {
        const int64_t channels = arch_.channels;
        for (int32_t i = 0; i < r.dimension_size; ++i) {
          const int64_t b = 8 * (int64_t{r.dimension_start} + i);
          const int64_t lane = b % channels;
          const int64_t address = int64_t{r.weight_addr} + b / channels;
          uint8_t e[8];
          for (int j = 0; j < 8; ++j) {
            e[j] = static_cast<uint8_t>(
                weight_mem_.at(static_cast<uint64_t>(lane + j)).at(static_cast<uint64_t>(address)));
          }
          const auto half = [&](int j) { return int64_t{e[j]} | (int64_t{e[j + 1]} << 8); };
          st.scale_source[d].at(i) = {static_cast<int16_t>(half(0) - r.dimension_offset),
                                      static_cast<int16_t>(half(2) - r.dimension_offset)};
          st.scale_weight[d].at(i) = static_cast<int16_t>(half(4));
          st.scale_shift[d].at(i) = static_cast<int8_t>(e[7]);
        }
      },
      act_states_.at(unit.index));
}

template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicRunPipeline<Set>& r,
                      const debug::Location& loc) {
  using Form = std::conditional_t<std::is_same_v<Set, vyn::VynSet>, ActStateImpl, ActStateOlvet1Impl>;
  const auto& st = ActForm<Form>(act_states_.at(unit.index));
  auto trace = OpenTrace(unit, true);
  OutputCheck check(*this, loc, r.signed_output, true);
  const auto channels = static_cast<uint32_t>(arch_.channels);
  // By rows when the last element's addresses of both inputs and every
  // output lie inside their lanes and no output overlaps the residual,
  // whose bytes an element must read before an earlier one overwrites them.
  bool by_rows = !trace.enabled() && !check.enabled();
  if (by_rows && r.input0_height != 0 && r.input0_width != 0) {
    const uint64_t h = r.input0_height - 1, w = r.input0_width - 1;
    const uint64_t residual_end = uint64_t{r.input1_addr} + h * r.input1_width + w;
    by_rows = Below(r.input0_addr, h * r.input0_width + w, acc_mem_[0].size()) &&
              Below(r.input1_addr, h * r.input1_width + w, data_mem_[0].size());
    for (uint32_t o : r.output_addr) {
      const uint64_t output_end = uint64_t{o} + h * r.output_stride + w;
      by_rows = by_rows && Below(o, h * r.output_stride + w, data_mem_[0].size()) &&
                (output_end < r.input1_addr || residual_end < o);
    }
  }
  const auto rows = [&](const auto& pipeline_of) {
    // Lanes do not reach each other, so a lane at a time leaves the same
    // bytes as element order. The accumulator rows lie end to end; where the
    // residual rows do too, a lane's tile is one run.
    const uint32_t width = r.input0_width;
    const uint32_t rows_per_run = r.input1_width == width ? r.input0_height : 1;
    auto& tile = pipeline_tile_;
    tile.resize(uint64_t{r.input0_height} * width);
    for (uint32_t c = 0; c < channels; ++c) {
      const auto p = pipeline_of(c);
      for (uint32_t h = 0; h < r.input0_height; h += rows_per_run) {
        PipelineRow(p, acc_mem_[c].data() + r.input0_addr + uint64_t{h} * width,
                    data_mem_[c].data() + r.input1_addr + uint64_t{h} * r.input1_width, rows_per_run * width,
                    r.signed_output, tile.data() + uint64_t{h} * width);
      }
      for (uint32_t o : r.output_addr) {
        for (uint32_t h = 0; h < r.input0_height; ++h) {
          const auto from = tile.begin() + uint64_t{h} * width;
          std::copy(from, from + width, data_mem_[c].begin() + o + uint64_t{h} * r.output_stride);
        }
      }
    }
  };
  // Checks and traces report in element order.
  const auto elements = [&](const auto& pipeline_of) {
    std::vector<decltype(pipeline_of(0))> lanes;
    for (uint32_t c = 0; c < channels; ++c) lanes.push_back(pipeline_of(c));
    for (uint32_t h = 0; h < r.input0_height; ++h) {
      for (uint32_t w = 0; w < r.input0_width; ++w) {
        for (uint32_t c = 0; c < channels; ++c) {
          const uint64_t position = uint64_t{h} * r.output_stride + w;
          const int32_t acc = acc_mem_.at(c).at(r.input0_addr + uint64_t{h} * r.input0_width + w);
          const uint8_t byte =
              ReadsResidual(r) ? data_mem_.at(c).at(r.input1_addr + uint64_t{h} * r.input1_width + w) : 0;
          const uint8_t value = r.signed_output ? OutputByte<int8_t>(lanes[c], acc, byte)
                                                : OutputByte<uint8_t>(lanes[c], acc, byte);
          check.Check(h, w, c, r.signed_output ? int64_t{static_cast<int8_t>(value)} : int64_t{value});
          for (uint32_t o : r.output_addr) data_mem_.at(c).at(o + position) = value;
          trace.DoIt(static_cast<int>(c), static_cast<uint32_t>(position), value);
        }
      }
    }
  };
  WithPipeline(st, r, [&](const auto& pipeline_of) { by_rows ? rows(pipeline_of) : elements(pipeline_of); });
}

template void Machine::Execute(const vyn::Unit&, const vyn::BasicBiasAddSetup<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&,
                               const vyn::BasicBiasAddSetup<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicScaleSetup<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&,
                               const vyn::BasicScaleSetup<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicRunPipeline<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&,
                               const vyn::BasicRunPipeline<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);

}  // namespace ruvo::sim::detail

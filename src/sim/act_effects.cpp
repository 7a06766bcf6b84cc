// Act unit: the setups that load its registers from the weight lanes, and the
// pipeline that turns accumulators (and a residual) into output bytes, in the
// vyn form (9-bit intermediates) and the olvet1 form (32-bit intermediates).

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "interpreter/fixed_point.h"
#include "interpreter/integer_arith.h"
#include "sim/cell_access.h"
#include "sim/output_check.h"
#include "sim/simulator.h"

namespace ruvo::sim::detail {

namespace {

using execute::Saturate;
using execute::WrapAdd;
using execute::WrapMul;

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
int32_t Word(const Simulator& s, uint32_t lane, uint64_t address) {
  const auto& bytes = s.weight_mem_.at(lane);
  uint32_t word = 0;
  for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<uint8_t>(bytes.at(address + i));
  return static_cast<int32_t>(word);
}

int8_t Byte(const Simulator& s, uint32_t lane, uint64_t address) {
  return s.weight_mem_.at(lane).at(address);
}

// v * m * 2^(s - 26), halves toward +inf; a positive shift counts modulo 64.
[[gnu::always_inline]] inline int64_t RQ(int64_t v, int32_t m, int s) {
  return execute::quantized_ops::ScaleByFixedPoint(v, m, s > 0 ? s % 64 : s, kRequantDepth);
}

int64_t Sat9(int64_t v) { return std::clamp<int64_t>(v, -256, 255); }
int64_t Sat32(int64_t v) { return Saturate<int32_t>(v); }
int64_t SatOutput(int64_t v, bool signed_output) {
  return signed_output ? Saturate<int8_t>(v) : Saturate<uint8_t>(v);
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
void LoadRequantSlot(const Simulator& s, Registers& st, uint32_t slot, uint32_t weight_addr) {
  for (uint32_t c = 0; c < static_cast<uint32_t>(s.arch_.channels); ++c) {
    st.requant_multiplier[slot].at(c) = Word(s, c, weight_addr);
    st.requant_shift[slot].at(c) = Byte(s, c, uint64_t{weight_addr} + 4);
  }
}

// One lane's registers as the pipeline reads them, copied out of the act
// state once per instruction so that the loops over a lane keep them in
// registers. The bias is 0 while it is disabled.
template <int Slots>
struct LaneRegisters {
  int64_t bias = 0;
  int64_t activation_max = 0;
  int64_t activation_offset = 0;
  int32_t multiplier[Slots] = {};
  int32_t shift[Slots] = {};
};

template <class Registers>
LaneRegisters<Registers::kSlots> LaneOf(const Registers& st, uint32_t c) {
  LaneRegisters<Registers::kSlots> lane;
  lane.bias = st.bias_enable ? st.bias[c] : 0;
  lane.activation_max = st.activation_max[c];
  lane.activation_offset = st.activation_offset[c];
  for (int slot = 0; slot < Registers::kSlots; ++slot) {
    lane.multiplier[slot] = st.requant_multiplier[slot][c];
    lane.shift[slot] = st.requant_shift[slot][c];
  }
  return lane;
}

template <int Slots>
[[gnu::always_inline]] inline int64_t Requantize(const LaneRegisters<Slots>& lane, int slot, int64_t v,
                                                 int extra_shift = 0) {
  return RQ(v, lane.multiplier[slot], lane.shift[slot] + extra_shift);
}

// The residual byte as the pipeline reads it; `byte` reads it from the data
// lane, which the pipeline does only in the modes that take a residual.
template <class Byte>
int64_t ResidualValue(const Byte& byte, bool signed_output) {
  const uint8_t b = byte();
  return signed_output ? int64_t{static_cast<int8_t>(b)} : int64_t{b};
}

// vyn: bit 0 of the pattern takes the accumulator, bit 1 runs the output
// requantisation, the bits above select the residual mode.
template <class Byte>
[[gnu::always_inline]] inline int64_t PipelineElement(const ActStateImpl& st, const LaneRegisters<4>& lane,
                                                      const vyn::RunPipeline& r, int64_t acc, const Byte& byte) {
  const uint32_t mode = r.pattern_selector >> 2;
  int64_t x = 0;
  if (r.pattern_selector & 1) x = Sat9(Requantize(lane, 1, acc + lane.bias));
  int64_t residual = 0;
  if (mode != 0) {
    const int64_t d = ResidualValue(byte, r.signed_output) - st.requant_input_zero_point[3];
    residual = Sat9(WrapAdd<int64_t>(Requantize(lane, 3, d), st.requant_output_zero_point[3]));
    if (mode == 1) x += residual;
  }
  const int32_t t = st.activation_type;
  const int slot = (t & 8) && x <= 0 ? 2 : 0;
  int64_t y = x;
  if (t & 1) y += lane.activation_offset;
  if (t & 2) y = y < 0 ? 0 : std::min<int64_t>(y, lane.activation_max);
  if (t & 4) y = WrapMul(y, mode == 2 ? residual : x);
  int64_t out = mode == 3 ? residual : 0;
  if (r.pattern_selector & 2) {
    out += Sat9(WrapAdd<int64_t>(Requantize(lane, slot, y), st.requant_output_zero_point[0]));
  }
  return out;
}

// olvet1: the accumulator always enters unscaled; a hard-swish narrows its
// operands and hands the dropped bits to the output requantisation.
template <class Byte>
[[gnu::always_inline]] inline int64_t PipelineElement(const ActStateOlvet1Impl& st, const LaneRegisters<3>& lane,
                                                      const vyn::olvet1::RunPipeline& r, int64_t acc,
                                                      const Byte& byte) {
  const auto residual = [&] {
    const int64_t d = ResidualValue(byte, r.signed_output);
    if (!st.requant_enable[1]) return d;
    return Sat32(WrapAdd<int64_t>(Requantize(lane, 1, d - st.requant_input_zero_point[1]),
                                  st.requant_output_zero_point[1]));
  };
  int64_t x = acc + lane.bias;
  if (r.pattern_selector == 2) x += residual();
  int extra_shift = 0;
  if (st.activation_enable && st.activation_type == 0) {
    x = x < 0 ? 0 : std::min<int64_t>(x, lane.activation_max);
  } else if (st.activation_enable && st.activation_type == 1) {
    const int64_t narrowed = execute::quantized_ops::IntRenorm(x, 27, &extra_shift);
    const int64_t gate = x + lane.activation_offset;
    x = gate < 0 ? 0
                 : execute::quantized_ops::IntRenorm(
                       WrapMul(std::min<int64_t>(gate, lane.activation_max), narrowed), 32,
                       &extra_shift);
  }
  const int slot = st.activation_type == 2 && x <= 0 ? 2 : 0;
  if (st.requant_enable[0]) {
    x = Sat32(WrapAdd<int64_t>(Requantize(lane, slot, x, extra_shift),
                               st.requant_output_zero_point[0]));
  }
  if (r.pattern_selector == 3) x += residual();
  return x;
}

// One row of one lane: the accumulators and residual bytes of `width`
// elements into output bytes. The pointers are restricted, so that the
// stores leave the registers and the record where the loads found them.
template <class Registers, class Record>
void PipelineRow(const Registers& st, const LaneRegisters<Registers::kSlots>& lane, const Record& r,
                 const int32_t* __restrict acc, const uint8_t* __restrict residual, uint32_t width,
                 uint8_t* __restrict out) {
  for (uint32_t w = 0; w < width; ++w) {
    const int64_t value = PipelineElement(st, lane, r, acc[w], [&] { return residual[w]; });
    out[w] = static_cast<uint8_t>(SatOutput(value, r.signed_output));
  }
}

}  // namespace

template <class Set>
void Simulator::Execute(const vyn::Unit& unit, const vyn::BasicBiasAddSetup<Set>& r,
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

void Simulator::Execute(const vyn::Unit& unit, const vyn::ActivationSetup& r,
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

void Simulator::Execute(const vyn::Unit& unit, const vyn::olvet1::ActivationSetup& r,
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

void Simulator::Execute(const vyn::Unit& unit, const vyn::RequantizeSetup& r,
                        const debug::Location& /*loc*/) {
  auto& st = ActForm<ActStateImpl>(act_states_.at(unit.index));
  CheckSlot<ActStateImpl>(r.slot_selector);
  st.requant_input_zero_point[r.slot_selector] = static_cast<int8_t>(r.input_zero_point);
  st.requant_output_zero_point[r.slot_selector] = static_cast<int8_t>(r.output_zero_point);
  LoadRequantSlot(*this, st, r.slot_selector, r.weight_addr);
}

void Simulator::Execute(const vyn::Unit& unit, const vyn::olvet1::RequantizeSetup& r,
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
void Simulator::Execute(const vyn::Unit& unit, const vyn::BasicScaleSetup<Set>& r,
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
void Simulator::Execute(const vyn::Unit& unit, const vyn::BasicRunPipeline<Set>& r,
                        const debug::Location& loc) {
  using Form = std::conditional_t<std::is_same_v<Set, vyn::VynSet>, ActStateImpl, ActStateOlvet1Impl>;
  const auto& st = ActForm<Form>(act_states_.at(unit.index));
  auto trace = OpenTrace(unit, true);
  OutputCheck check(*this, loc, r.signed_output, true);
  const auto channels = static_cast<uint32_t>(arch_.channels);
  std::vector<LaneRegisters<Form::kSlots>> lanes(channels);
  for (uint32_t c = 0; c < channels; ++c) lanes[c] = LaneOf(st, c);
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
  if (by_rows) {
    // Lanes do not reach each other, so a row of a lane at a time leaves the
    // same bytes as element order.
    auto& row = pipeline_row_;
    row.resize(r.input0_width);
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t h = 0; h < r.input0_height; ++h) {
        PipelineRow(st, lanes[c], r, acc_mem_[c].data() + r.input0_addr + uint64_t{h} * r.input0_width,
                    data_mem_[c].data() + r.input1_addr + uint64_t{h} * r.input1_width, r.input0_width,
                    row.data());
        for (uint32_t o : r.output_addr) {
          std::copy(row.begin(), row.end(), data_mem_[c].begin() + o + uint64_t{h} * r.output_stride);
        }
      }
    }
    return;
  }
  // Checks and traces report in element order.
  for (uint32_t h = 0; h < r.input0_height; ++h) {
    for (uint32_t w = 0; w < r.input0_width; ++w) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint64_t position = uint64_t{h} * r.output_stride + w;
        const int64_t acc = acc_mem_.at(c).at(r.input0_addr + uint64_t{h} * r.input0_width + w);
        const auto byte = [&] { return data_mem_.at(c).at(r.input1_addr + uint64_t{h} * r.input1_width + w); };
        const int64_t out = SatOutput(PipelineElement(st, lanes[c], r, acc, byte), r.signed_output);
        check.Check(h, w, c, out);
        const auto value = static_cast<uint8_t>(out);
        for (uint32_t o : r.output_addr) data_mem_.at(c).at(o + position) = value;
        trace.DoIt(static_cast<int>(c), static_cast<uint32_t>(position), value);
      }
    }
  }
}

template void Simulator::Execute(const vyn::Unit&, const vyn::BasicBiasAddSetup<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicBiasAddSetup<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicScaleSetup<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicScaleSetup<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunPipeline<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicRunPipeline<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);

}  // namespace ruvo::sim::detail

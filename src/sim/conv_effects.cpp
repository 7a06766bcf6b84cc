// Convolution and depthwise arithmetic: exact partial sums from the data and
// weight lanes into the accumulator lanes. Products and sums wrap in 32 bits,
// as the accelerator's adders do; the act unit saturates later.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "arithmetic/integer_arith.h"
#include "sim/byte_transpose.h"
#include "sim/cell_access.h"
#include "sim/lane_pair_products.h"
#include "sim/simulator.h"
#include "sim/window_reach.h"

namespace ruvo::sim::detail {

namespace {

using execute::WrapAdd;

// The fields both instruction sets' convolutions share, computed by one
// template; only the vyn record has the transposed form.
template <class Conv>
class ConvEffect {
 public:
  ConvEffect(Machine& s, const Conv& r, DumpTransaction& trace)
      : s_(s),
        r_(r),
        trace_(trace),
        channels_(static_cast<uint32_t>(s.arch_.channels)),
        vertical_(s.arch_.weight_loading_direction == vyn::Arch::Vertical),
        weights_(s.conv_scratch_.element_weights),
        values_(s.conv_scratch_.values),
        sums_(s.conv_scratch_.element_sums) {
    // Every element form writes these before it reads them.
    weights_.resize(size_t{channels_} * channels_);
    values_.resize(channels_);
    sums_.resize(channels_);
  }

  void Run() {
    if constexpr (requires { r_.is_transposed; }) {
      if (r_.is_transposed) return Transposed();
    }
    if (r_.is_small) return Small();
    Normal();
  }

 private:
  // Weight matrix [c][n] of one kernel point: `channels_` addresses per point.
  void LoadKernelPoint(uint32_t ky, uint32_t kx) {
    const uint64_t base =
        r_.weight_addr + (uint64_t{ky} * r_.kernel_width + kx) * uint64_t{channels_};
    LoadWeights(base, channels_);
  }

  // Weight of input lane c and output lane n at base + offset: the input lane
  // holds the output channels when loaded horizontally, and the reverse.
  void LoadWeights(uint64_t base, uint32_t lanes) {
    for (uint32_t c = 0; c < lanes; ++c) {
      for (uint32_t n = 0; n < channels_; ++n) {
        const int8_t w = vertical_ ? s_.weight_mem_.at(n).at(base + c)
                                   : s_.weight_mem_.at(c).at(base + n);
        weights_[size_t{c} * channels_ + n] = static_cast<uint32_t>(int32_t{w});
      }
    }
  }

  uint32_t DataByte(uint32_t c, uint64_t address) const {
    const uint8_t byte = s_.data_mem_.at(c).at(address);
    return r_.signed_input ? static_cast<uint32_t>(int32_t{static_cast<int8_t>(byte)}) : byte;
  }

  // Lanes [from, to) of input position (iy, ix), the zero point outside the
  // valid input (whose bytes are then not read).
  void Gather(int64_t iy, int64_t ix, uint32_t from, uint32_t to) {
    const bool inside = iy >= 0 && iy < int64_t{r_.input_height} && ix >= 0 &&
                        ix < int64_t{r_.input_width};
    if (!inside) {
      for (uint32_t c = from; c < to; ++c) values_[c] = r_.zero_point;
      return;
    }
    const uint64_t address = r_.input_addr + static_cast<uint64_t>(iy) * r_.input_stride +
                             static_cast<uint64_t>(ix);
    for (uint32_t c = from; c < to; ++c) values_[c] = DataByte(c, address);
  }

  // sums_[n] = sum over lanes c below `lanes` of values_[c] * weight(c, n).
  void Multiply(uint32_t lanes) {
    std::fill(sums_.begin(), sums_.end(), 0u);
    for (uint32_t c = 0; c < lanes; ++c) {
      const uint32_t v = values_[c];
      const uint32_t* w = &weights_[size_t{c} * channels_];
      for (uint32_t n = 0; n < channels_; ++n) sums_[n] += v * w[n];
    }
  }

  void Store(uint64_t address, bool overwrite) {
    for (uint32_t n = 0; n < channels_; ++n) {
      int32_t& acc = s_.acc_mem_.at(n).at(address);
      const auto sum = static_cast<int32_t>(sums_[n]);
      acc = overwrite ? sum : WrapAdd(acc, sum);
      trace_.DoIt(static_cast<int>(n), static_cast<uint32_t>(address), acc);
    }
  }

  uint64_t OutputAddress(uint64_t y, uint64_t x) const {
    return r_.output_addr + y * r_.output_width + x;
  }

  // The tile forms below: lanes in an even count, input bytes as 16-bit
  // values, positions outside the input as zeros with their zero point added
  // afterwards through the sums of the weight rows they stand for.
  uint32_t EvenLanes() const { return channels_ + channels_ % 2; }

  int16_t TileValue(uint8_t byte) const {
    return r_.signed_input ? int16_t{static_cast<int8_t>(byte)} : int16_t{byte};
  }

  // One lane of the rows x columns input at `lane` into the tile, `lanes`
  // values apart, a tile row `row_pixels` pixels long. Restricted, so that
  // the fields stay in registers.
  static void GatherLane(const uint8_t* __restrict lane, uint64_t rows, uint64_t columns, uint64_t stride,
                         bool signed_input, uint32_t lanes, uint64_t row_pixels, int16_t* __restrict to) {
    for (uint64_t iy = 0; iy < rows; ++iy) {
      const uint8_t* row = lane + iy * stride;
      int16_t* pixel = to + iy * row_pixels * lanes;
      if (signed_input) {
        for (uint64_t ix = 0; ix < columns; ++ix, pixel += lanes) *pixel = static_cast<int8_t>(row[ix]);
      } else {
        for (uint64_t ix = 0; ix < columns; ++ix, pixel += lanes) *pixel = row[ix];
      }
    }
  }

  // GatherLane for lanes [0, channels_) of the input at `at`: the columns
  // in eights of every eight lanes through byte transposes, the rest lane by
  // lane.
  void GatherTile(uint64_t at, uint64_t rows, uint64_t columns, uint32_t lanes, int16_t* to) const {
    const uint64_t stride = r_.input_stride, blocked = columns / 8 * 8;
    const bool signed_input = r_.signed_input;
    uint32_t c0 = 0;
    for (; c0 + 8 <= channels_ && blocked != 0; c0 += 8) {
      const uint8_t* from[8];
      for (int k = 0; k < 8; ++k) from[k] = s_.data_mem_[c0 + k].data() + at;
      for (uint64_t iy = 0; iy < rows; ++iy) {
        int16_t* pixel = to + iy * columns * lanes + c0;
        for (uint64_t ix0 = 0; ix0 < blocked; ix0 += 8) {
          uint64_t words[8];
          for (int k = 0; k < 8; ++k) std::memcpy(&words[k], from[k] + iy * stride + ix0, 8);
          Transpose8x8(words);
          for (int j = 0; j < 8; ++j, pixel += lanes) {
            int8_t bytes[8];
            std::memcpy(bytes, &words[j], 8);
            for (int k = 0; k < 8; ++k) {
              pixel[k] = signed_input ? int16_t{bytes[k]} : int16_t{static_cast<uint8_t>(bytes[k])};
            }
          }
        }
      }
      for (uint32_t c = c0; c < c0 + 8; ++c) {
        GatherLane(from[c - c0] + blocked, rows, columns - blocked, stride, signed_input, lanes, columns,
                   to + blocked * lanes + c);
      }
    }
    for (uint32_t c = c0; c < channels_; ++c) {
      GatherLane(s_.data_mem_[c].data() + at, rows, columns, stride, signed_input, lanes, columns, to + c);
    }
  }

  // Input lane c of the weights at `base`: one weight per output lane.
  // Vertical loading spreads it over the lanes, so it is gathered into `row`.
  const int8_t* WeightRow(uint64_t base, uint32_t c, std::vector<int8_t>& row) const {
    if (!vertical_) return s_.weight_mem_[c].data() + base;
    row.resize(channels_);
    for (uint32_t n = 0; n < channels_; ++n) row[n] = s_.weight_mem_[n][base + c];
    return row.data();
  }

  // Input lanes [0, rows) of the weights at `base` (what LoadWeights reads,
  // whose range checks the callers have made) as lane pairs at kernel point
  // k, and per output lane the sums of each run of `run` input lanes unless
  // sums is null (the zero point is 0, and so is what they would add).
  void PackWeightPairs(uint64_t k, uint64_t base, uint32_t rows, uint32_t run, uint32_t* sums) {
    auto& scratch = s_.conv_scratch_;
    const uint32_t lanes = EvenLanes();
    uint32_t* pairs = &scratch.weights[k * (lanes / 2) * lanes];
    for (uint32_t c = 0; c < rows; c += 2) {
      const int8_t* low = WeightRow(base, c, scratch.low_row);
      const int8_t* high = c + 1 == rows ? nullptr : WeightRow(base, c + 1, scratch.high_row);
      uint32_t* low_sum = sums == nullptr ? nullptr : sums + (c / run) * lanes;
      uint32_t* high_sum = sums == nullptr || high == nullptr ? nullptr : sums + ((c + 1) / run) * lanes;
      PackRowPair(low, high, pairs + (c / 2) * lanes, low_sum, high_sum);
    }
  }

  // Weight rows low and high (none past the last row) as pairs, each row
  // added to its sums where there are sums. Restricted, so that the byte loads need not be
  // repeated after every store: the loops vectorise.
  void PackRowPair(const int8_t* __restrict low, const int8_t* high, uint32_t* __restrict pair,
                   uint32_t* low_sum, uint32_t* high_sum) const {
    const uint32_t n_end = channels_;
    if (high == nullptr) {
      for (uint32_t n = 0; n < n_end; ++n) pair[n] = WeightPair(low[n], 0);
      if (low_sum != nullptr) AddRow(low, low_sum);
      return;
    }
    for (uint32_t n = 0; n < n_end; ++n) pair[n] = WeightPair(low[n], high[n]);
    if (low_sum == nullptr) return;
    AddRow(low, low_sum);
    AddRow(high, high_sum);
  }

  void AddRow(const int8_t* __restrict row, uint32_t* __restrict sum) const {
    const uint32_t n_end = channels_;
    for (uint32_t n = 0; n < n_end; ++n) sum[n] += static_cast<uint32_t>(int32_t{row[n]});
  }

  // The tile's products into the sums, then the sums into the accumulators.
  void MultiplyTile(uint64_t outputs, uint64_t taps) {
    auto& scratch = s_.conv_scratch_;
    const uint32_t lanes = EvenLanes();
    scratch.sums.assign(outputs * lanes, 0);
    AddLanePairProducts(FastestKernelIsa(), scratch.tile.data(), scratch.offsets.data(),
                        static_cast<int64_t>(outputs), static_cast<int64_t>(taps), scratch.weights.data(),
                        lanes, scratch.sums.data());
  }

  void WriteSums(uint64_t outputs, bool overwrite) {
    auto& starts = s_.conv_scratch_.lane_starts;
    starts.resize(channels_);
    for (uint32_t n = 0; n < channels_; ++n) starts[n] = s_.acc_mem_[n].data() + r_.output_addr;
    AddSumsToLanes(FastestKernelIsa(), s_.conv_scratch_.sums.data(), static_cast<int64_t>(outputs), EvenLanes(),
                   channels_, starts.data(), overwrite);
  }

  // Without a trace and with every address of the instruction inside its
  // lane, the kernel points of one output element are summed before one
  // accumulator update: wrapping sums do not depend on the order, and no
  // exception can stop the instruction halfway. False otherwise, for the
  // element-by-element form.
  bool NormalAtOnce() {
    if (trace_.enabled()) return false;
    const uint64_t outputs = uint64_t{r_.output_height} * r_.output_width;
    const uint64_t points = uint64_t{r_.kernel_height} * r_.kernel_width;
    if (outputs == 0 || points == 0) return true;
    if (r_.weight_addr + points * channels_ > s_.weight_mem_[0].size()) return false;
    if (r_.output_addr + outputs > s_.acc_mem_[0].size()) return false;
    const int64_t last_y = LastInputRead(r_.output_height, r_.y_stride, r_.kernel_height,
                                         r_.top_pad, r_.input_height);
    const int64_t last_x = LastInputRead(r_.output_width, r_.x_stride, r_.kernel_width,
                                         r_.left_pad, r_.input_width);
    const bool reads = last_y >= 0 && last_x >= 0;
    const uint64_t rows = reads ? last_y + 1 : 0, columns = reads ? last_x + 1 : 0;
    if (reads && r_.input_addr + uint64_t(last_y) * r_.input_stride + last_x >= s_.data_mem_[0].size()) {
      return false;
    }
    // Rows that overlap in the data memory could make the tile larger than the memory.
    if (rows * columns > s_.data_mem_[0].size()) return false;

    // The input tile pixel-major, then the pixel of zeros.
    const uint32_t lanes = EvenLanes();
    auto& scratch = s_.conv_scratch_;
    const uint64_t outside = rows * columns * lanes;
    scratch.tile.assign(outside + lanes, 0);
    GatherTile(r_.input_addr, rows, columns, lanes, scratch.tile.data());
    scratch.weights.assign(points * (lanes / 2) * lanes, 0);
    const bool zero_point = r_.zero_point != 0;
    scratch.point_sums.assign(zero_point ? points * lanes : 0, 0);
    for (uint64_t k = 0; k < points; ++k) {
      PackWeightPairs(k, r_.weight_addr + k * channels_, channels_, channels_,
                      zero_point ? &scratch.point_sums[k * lanes] : nullptr);
    }
    scratch.offsets.resize(outputs * points);
    int32_t* offset = scratch.offsets.data();
    for (uint32_t y = 0; y < r_.output_height; ++y) {
      for (uint32_t x = 0; x < r_.output_width; ++x) {
        for (uint32_t ky = 0; ky < r_.kernel_height; ++ky) {
          const int64_t iy = int64_t{y} * r_.y_stride + ky - int64_t{r_.top_pad};
          for (uint32_t kx = 0; kx < r_.kernel_width; ++kx) {
            const int64_t ix = int64_t{x} * r_.x_stride + kx - int64_t{r_.left_pad};
            const bool inside = iy >= 0 && iy < int64_t{r_.input_height} && ix >= 0 &&
                                ix < int64_t{r_.input_width};
            *offset++ = static_cast<int32_t>(inside ? (uint64_t(iy) * columns + uint64_t(ix)) * lanes : outside);
          }
        }
      }
    }
    MultiplyTile(outputs, points);
    if (r_.zero_point != 0) {
      for (uint64_t p = 0; p < outputs; ++p) {
        uint32_t* sum = &scratch.sums[p * lanes];
        for (uint64_t k = 0; k < points; ++k) {
          if (scratch.offsets[p * points + k] != static_cast<int32_t>(outside)) continue;
          const uint32_t* point_sum = &scratch.point_sums[k * lanes];
          for (uint32_t n = 0; n < channels_; ++n) sum[n] += r_.zero_point * point_sum[n];
        }
      }
    }
    WriteSums(outputs, !r_.accumulate);
    return true;
  }

  void Normal() {
    if (NormalAtOnce()) return;
    for (uint32_t ky = 0; ky < r_.kernel_height; ++ky) {
      for (uint32_t kx = 0; kx < r_.kernel_width; ++kx) {
        LoadKernelPoint(ky, kx);
        const bool overwrite = !r_.accumulate && ky == 0 && kx == 0;
        for (uint32_t y = 0; y < r_.output_height; ++y) {
          const int64_t iy = int64_t{y} * r_.y_stride + ky - int64_t{r_.top_pad};
          for (uint32_t x = 0; x < r_.output_width; ++x) {
            const int64_t ix = int64_t{x} * r_.x_stride + kx - int64_t{r_.left_pad};
            Gather(iy, ix, 0, channels_);
            Multiply(channels_);
            Store(OutputAddress(y, x), overwrite);
          }
        }
      }
    }
  }

  // The small form's tile: output p's lanes of group g read at kernel point
  // (g / kernel_width, g % kernel_width), or the group flagged in `outside`
  // where that point lies outside the input. Group by group and lane by
  // lane, a row of outputs at a time. False at an address past the lanes.
  // The fields are copied and the outputs restricted, so that the loops keep
  // them in registers.
  bool GatherSmall(uint32_t merge, uint32_t groups, uint32_t lanes, int16_t* __restrict tile,
                   uint8_t* __restrict outside) const {
    const Conv r = r_;
    const auto& data = s_.data_mem_;
    const uint64_t size = data[0].size(), width = r.output_width;
    for (uint32_t g = 0; g < groups; ++g) {
      const uint32_t ky = g / r.kernel_width, kx = g % r.kernel_width;
      const ColumnRun run = InsideColumns(r, kx);
      const uint64_t count = run.end - run.first;
      for (uint32_t y = 0; y < r.output_height; ++y) {
        uint8_t* flags = outside + y * width * groups + g;
        const int64_t iy = int64_t{y} * r.y_stride - int64_t{r.top_pad} + ky;
        if (iy < 0 || iy >= int64_t{r.input_height} || count == 0) {
          for (uint64_t x = 0; x < width; ++x) flags[x * groups] = 1;
          continue;
        }
        for (uint64_t x = 0; x < run.first; ++x) flags[x * groups] = 1;
        for (uint64_t x = run.end; x < width; ++x) flags[x * groups] = 1;
        const uint64_t first = r.input_addr + static_cast<uint64_t>(iy) * r.input_stride +
                               uint64_t{run.first} * r.x_stride + kx - r.left_pad;
        if (first + (count - 1) * r.x_stride >= size) return false;
        for (uint32_t c = g * merge; c < (g + 1) * merge; ++c) {
          const uint8_t* in = data[c].data() + first;
          int16_t* to = tile + (y * width + run.first) * lanes + c;
          if (r.signed_input) {
            for (uint64_t x = 0; x < count; ++x) to[x * lanes] = static_cast<int8_t>(in[x * r.x_stride]);
          } else {
            for (uint64_t x = 0; x < count; ++x) to[x * lanes] = in[x * r.x_stride];
          }
        }
      }
    }
    return true;
  }

  // Lane groups of `data_row_merge` lanes, group g holding kernel point g in
  // row-major order; one write per output element.
  // The small form as one tile of one point per output, under the
  // conditions of NormalAtOnce.
  bool SmallAtOnce() {
    const uint32_t merge = static_cast<uint32_t>(s_.arch_.data_row_merge);
    const uint32_t groups = channels_ / merge, used = groups * merge;
    if (trace_.enabled() || groups == 0 || r_.kernel_width == 0) return false;
    if (r_.weight_addr + uint64_t{channels_} > s_.weight_mem_[0].size()) return false;
    const uint64_t outputs = uint64_t{r_.output_height} * r_.output_width;
    if (r_.output_addr + outputs > s_.acc_mem_[0].size()) return false;
    const uint32_t lanes = EvenLanes();
    auto& scratch = s_.conv_scratch_;
    scratch.tile.assign(outputs * lanes, 0);
    scratch.offsets.resize(outputs);
    // The groups outside the input, by output.
    scratch.outside.assign(outputs * groups, 0);
    for (uint64_t p = 0; p < outputs; ++p) scratch.offsets[p] = static_cast<int32_t>(p * lanes);
    if (!GatherSmall(merge, groups, lanes, scratch.tile.data(), scratch.outside.data())) return false;
    scratch.weights.assign((lanes / 2) * lanes, 0);
    const bool zero_point = r_.zero_point != 0;
    scratch.point_sums.assign(zero_point ? uint64_t{groups} * lanes : 0, 0);
    PackWeightPairs(0, r_.weight_addr, used, merge, zero_point ? scratch.point_sums.data() : nullptr);
    MultiplyTile(outputs, 1);
    if (r_.zero_point != 0) {
      for (uint64_t p = 0; p < outputs; ++p) {
        for (uint32_t g = 0; g < groups; ++g) {
          if (!scratch.outside[p * groups + g]) continue;
          const uint32_t* group_sum = &scratch.point_sums[uint64_t{g} * lanes];
          for (uint32_t n = 0; n < channels_; ++n) scratch.sums[p * lanes + n] += r_.zero_point * group_sum[n];
        }
      }
    }
    WriteSums(outputs, !r_.accumulate);
    return true;
  }

  void Small() {
    if (SmallAtOnce()) return;
    const uint32_t merge = static_cast<uint32_t>(s_.arch_.data_row_merge);
    const uint32_t groups = channels_ / merge;
    if (groups != 0 && r_.kernel_width == 0) {
      throw std::out_of_range("Small-channel convolution with kernel_width 0");
    }
    const uint32_t lanes = groups * merge;
    LoadWeights(r_.weight_addr, lanes);
    for (uint32_t y = 0; y < r_.output_height; ++y) {
      for (uint32_t x = 0; x < r_.output_width; ++x) {
        for (uint32_t g = 0; g < groups; ++g) {
          const int64_t iy = int64_t{y} * r_.y_stride - int64_t{r_.top_pad} + g / r_.kernel_width;
          const int64_t ix = int64_t{x} * r_.x_stride - int64_t{r_.left_pad} + g % r_.kernel_width;
          Gather(iy, ix, g * merge, (g + 1) * merge);
        }
        Multiply(lanes);
        Store(OutputAddress(y, x), !r_.accumulate);
      }
    }
  }

  // Scatters every input pixel onto the output; the first kernel point to
  // reach an output element overwrites it unless the instruction accumulates.
  void Transposed() {
    for (uint32_t ky = 0; ky < r_.kernel_height; ++ky) {
      for (uint32_t kx = 0; kx < r_.kernel_width; ++kx) {
        LoadKernelPoint(ky, kx);
        for (uint32_t iy = 0; iy < r_.input_height; ++iy) {
          const int64_t oy = int64_t{iy} * r_.y_stride + ky - int64_t{r_.top_pad};
          if (oy < 0 || oy >= int64_t{r_.output_height}) continue;
          for (uint32_t ix = 0; ix < r_.input_width; ++ix) {
            const int64_t ox = int64_t{ix} * r_.x_stride + kx - int64_t{r_.left_pad};
            if (ox < 0 || ox >= int64_t{r_.output_width}) continue;
            const bool first = (ky < r_.y_stride || iy + 1 == r_.input_height) &&
                               (kx < r_.x_stride || ix + 1 == r_.input_width);
            const uint64_t address = r_.input_addr + uint64_t{iy} * r_.input_stride + ix;
            for (uint32_t c = 0; c < channels_; ++c) values_[c] = DataByte(c, address);
            Multiply(channels_);
            Store(OutputAddress(static_cast<uint64_t>(oy), static_cast<uint64_t>(ox)),
                  first && !r_.accumulate);
          }
        }
      }
    }
  }

  Machine& s_;
  const Conv& r_;
  DumpTransaction& trace_;
  const uint32_t channels_;
  const bool vertical_;
  std::vector<uint32_t>& weights_;  // [c][n], as 32-bit two's complement
  std::vector<uint32_t>& values_;   // by input lane
  std::vector<uint32_t>& sums_;     // by output lane
};

template <class Conv>
void RunConv(Machine& s, const vyn::Unit& unit, const Conv& r, bool suppress_trace) {
  auto trace = s.OpenTrace(unit, !suppress_trace);
  ConvEffect<Conv>(s, r, trace).Run();
}

// sums[x] += w * byte x of `in`, `step` bytes apart, for x below count.
template <class Byte>
[[gnu::always_inline]] inline void AddRowProducts(const uint8_t* __restrict in, uint32_t step, uint32_t count,
                                                  uint32_t w, uint32_t* __restrict sums) {
  const auto wide = [](uint8_t byte) { return static_cast<uint32_t>(int32_t{static_cast<Byte>(byte)}); };
  if (step == 1) {
    for (uint32_t x = 0; x < count; ++x) sums[x] += w * wide(in[x]);
    return;
  }
  for (uint32_t x = 0; x < count; ++x) sums[x] += w * wide(in[uint64_t{x} * step]);
}

// One lane's wrapping sums over every kernel point for the whole tile into
// sums; outside the input the zero point. The lane's addresses are checked.
template <class Byte, class Record>
[[gnu::always_inline]] inline void DepthwiseLaneBody(const Record& r, const uint8_t* lane, const int8_t* weights,
                                                     const ColumnRun* runs, uint32_t* __restrict sums) {
  const uint32_t width = r.output_width;
  std::fill_n(sums, uint64_t{r.output_height} * width, 0u);
  for (uint32_t ky = 0; ky < r.kernel_height; ++ky) {
    for (uint32_t kx = 0; kx < r.kernel_width; ++kx) {
      const auto w = static_cast<uint32_t>(int32_t{weights[uint64_t{ky} * r.kernel_width + kx]});
      const uint32_t outside = w * r.zero_point;
      const ColumnRun run = runs[kx];
      for (uint32_t y = 0; y < r.output_height; ++y) {
        uint32_t* row = sums + uint64_t{y} * width;
        const int64_t iy = int64_t{y} * r.y_stride + ky - int64_t{r.top_pad};
        if (iy < 0 || iy >= int64_t{r.input_height}) {
          for (uint32_t x = 0; x < width; ++x) row[x] += outside;
          continue;
        }
        for (uint32_t x = 0; x < run.first; ++x) row[x] += outside;
        for (uint32_t x = run.end; x < width; ++x) row[x] += outside;
        if (run.first == run.end) continue;
        const uint64_t ix = uint64_t{run.first} * r.x_stride + kx - r.left_pad;
        AddRowProducts<Byte>(lane + r.input_addr + static_cast<uint64_t>(iy) * r.input_stride + ix, r.x_stride,
                             run.end - run.first, w, row + run.first);
      }
    }
  }
}

template <class Byte, class Record>
void DepthwiseLane(const Record& r, const uint8_t* lane, const int8_t* weights, const ColumnRun* runs,
                   uint32_t* sums) {
  DepthwiseLaneBody<Byte>(r, lane, weights, runs, sums);
}

#if defined(__x86_64__)
template <class Byte, class Record>
[[gnu::target("avx2")]] void DepthwiseLaneAvx2(const Record& r, const uint8_t* lane, const int8_t* weights,
                                               const ColumnRun* runs, uint32_t* sums) {
  DepthwiseLaneBody<Byte>(r, lane, weights, runs, sums);
}
#endif

// Without a trace and with every address inside its lane, a lane's kernel
// points are summed over the whole tile before one accumulator update, as
// the convolution does; false otherwise, for the element form.
template <class Set>
bool DepthwiseAtOnce(Machine& s, const vyn::BasicDepthwiseConv<Set>& r) {
  const uint64_t outputs = uint64_t{r.output_height} * r.output_width;
  const uint64_t points = uint64_t{r.kernel_height} * r.kernel_width;
  if (outputs == 0 || points == 0) return true;
  if (uint64_t{r.weight_addr} + points > s.weight_mem_[0].size()) return false;
  if (uint64_t{r.output_addr} + outputs > s.acc_mem_[0].size()) return false;
  const int64_t last_y = LastInputRead(r.output_height, r.y_stride, r.kernel_height, r.top_pad, r.input_height);
  const int64_t last_x = LastInputRead(r.output_width, r.x_stride, r.kernel_width, r.left_pad, r.input_width);
  if (last_y >= 0 && last_x >= 0 &&
      !Below(r.input_addr, uint64_t(last_y) * r.input_stride + uint64_t(last_x), s.data_mem_[0].size())) {
    return false;
  }
  auto& scratch = s.conv_scratch_;
  scratch.column_runs.resize(r.kernel_width);
  for (uint32_t kx = 0; kx < r.kernel_width; ++kx) scratch.column_runs[kx] = InsideColumns(r, kx);
  scratch.sums.resize(outputs);
  using Lane = void (*)(const vyn::BasicDepthwiseConv<Set>&, const uint8_t*, const int8_t*, const ColumnRun*,
                        uint32_t*);
  Lane lane_sums = r.signed_input ? DepthwiseLane<int8_t, vyn::BasicDepthwiseConv<Set>>
                                  : DepthwiseLane<uint8_t, vyn::BasicDepthwiseConv<Set>>;
#if defined(__x86_64__)
  if (FastestKernelIsa() != KernelIsa::kPlain) {
    lane_sums = r.signed_input ? DepthwiseLaneAvx2<int8_t, vyn::BasicDepthwiseConv<Set>>
                               : DepthwiseLaneAvx2<uint8_t, vyn::BasicDepthwiseConv<Set>>;
  }
#endif
  for (uint32_t n = 0; n < static_cast<uint32_t>(s.arch_.channels); ++n) {
    lane_sums(r, s.data_mem_[n].data(), s.weight_mem_[n].data() + r.weight_addr, scratch.column_runs.data(),
              scratch.sums.data());
    int32_t* acc = s.acc_mem_[n].data() + r.output_addr;
    for (uint64_t p = 0; p < outputs; ++p) {
      const uint32_t before = r.accumulate ? static_cast<uint32_t>(acc[p]) : 0;
      acc[p] = static_cast<int32_t>(before + scratch.sums[p]);
    }
  }
  return true;
}

// The element form of a depthwise convolution: every accumulator update
// checks its addresses and goes to the trace.
template <class Set>
class DepthwiseElements {
 public:
  static constexpr uint32_t kGroup = 6;  // kernel columns the adder tree takes at once

  DepthwiseElements(Machine& s, const vyn::BasicDepthwiseConv<Set>& r, DumpTransaction& trace)
      : s_(s), r_(r), trace_(trace), channels_(static_cast<uint32_t>(s.arch_.channels)) {}

  // Kernel columns kx0 on of kernel row ky, added into every output.
  void AddColumnGroup(uint32_t ky, uint32_t kx0) {
    const uint32_t kx_end = kx0 + std::min(r_.kernel_width - kx0, kGroup);
    for (uint32_t y = 0; y < r_.output_height; ++y) {
      for (uint32_t x = 0; x < r_.output_width; ++x) {
        const uint64_t a = r_.output_addr + uint64_t{y} * r_.output_width + x;
        for (uint32_t n = 0; n < channels_; ++n) {
          const int32_t acc = AddColumns(n, a, ky, kx0, kx_end, y, x);
          trace_.DoIt(static_cast<int>(n), static_cast<uint32_t>(a), acc);
        }
      }
    }
  }

 private:
  // The group's products into lane n's accumulator at a; the first kernel
  // point of a fresh tile replaces it.
  int32_t AddColumns(uint32_t n, uint64_t a, uint32_t ky, uint32_t kx0, uint32_t kx_end, uint32_t y,
                     uint32_t x) {
    const int64_t iy = int64_t{y} * r_.y_stride + ky - int64_t{r_.top_pad};
    int32_t& acc = s_.acc_mem_.at(n).at(a);
    for (uint32_t kx = kx0; kx < kx_end; ++kx) {
      const int64_t ix = int64_t{x} * r_.x_stride + kx - int64_t{r_.left_pad};
      const int8_t w =
          s_.weight_mem_.at(n).at(r_.weight_addr + uint64_t{ky} * r_.kernel_width + kx);
      const int32_t p = execute::WrapMul(int32_t{w}, Value(n, iy, ix));
      acc = !r_.accumulate && ky == 0 && kx == 0 ? p : WrapAdd(acc, p);
    }
    return acc;
  }

  // Input (iy, ix) of lane n; the zero point outside the input.
  int32_t Value(uint32_t n, int64_t iy, int64_t ix) const {
    if (iy < 0 || iy >= int64_t{r_.input_height} || ix < 0 || ix >= int64_t{r_.input_width}) {
      return static_cast<int32_t>(r_.zero_point);
    }
    const uint8_t byte = s_.data_mem_.at(n).at(
        r_.input_addr + static_cast<uint64_t>(iy) * r_.input_stride + static_cast<uint64_t>(ix));
    return r_.signed_input ? int32_t{static_cast<int8_t>(byte)} : int32_t{byte};
  }

  Machine& s_;
  const vyn::BasicDepthwiseConv<Set>& r_;
  DumpTransaction& trace_;
  const uint32_t channels_;
};

}  // namespace

void Machine::ExecuteConv(const vyn::Unit& unit, const vyn::Convolution& r,
                          const debug::Location& /*loc*/, bool suppress_trace) {
  RunConv(*this, unit, r, suppress_trace);
}

void Machine::ExecuteConv(const vyn::Unit& unit, const vyn::olvet1::Convolution& r,
                          const debug::Location& /*loc*/, bool suppress_trace) {
  RunConv(*this, unit, r, suppress_trace);
}

// Every lane is its own channel. Kernel columns go in groups of six, as the
// unit's adder tree takes them: one trace line per group.
template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicDepthwiseConv<Set>& r,
                      const debug::Location& /*loc*/) {
  auto trace = OpenTrace(unit, true);
  if (!trace.enabled() && DepthwiseAtOnce(*this, r)) return;
  DepthwiseElements<Set> elements(*this, r, trace);
  for (uint32_t ky = 0; ky < r.kernel_height; ++ky) {
    for (uint32_t kx0 = 0; kx0 < r.kernel_width; kx0 += DepthwiseElements<Set>::kGroup) {
      elements.AddColumnGroup(ky, kx0);
    }
  }
}

template void Machine::Execute(const vyn::Unit&, const vyn::BasicDepthwiseConv<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&,
                               const vyn::BasicDepthwiseConv<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);

}  // namespace ruvo::sim::detail

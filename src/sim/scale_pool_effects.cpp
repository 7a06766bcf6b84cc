// Scale (upsampling through the act unit's scale tables) and max-pool runs of
// the act unit, on 8-bit tiles of the data memory. Both compute alike in both
// instruction sets and on both act-state forms.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "arithmetic/integer_arith.h"
#include "arithmetic/upsampling_entry.h"
#include "sim/cell_access.h"
#include "sim/output_check.h"
#include "sim/simulator.h"

namespace ruvo::sim::detail {

namespace {

// Shifts above 14 leave the interpolation without a rounding half.
constexpr int kMaxScaleShift = 14;

// Refuses a table shift above the limit before the fixed-point helper sees it, so such an entry
// ends the run with an exception instead of a wrong pixel.
int64_t Interpolate(int64_t a, int64_t b, int16_t weight, int8_t shift) {
  if (shift > kMaxScaleShift) {
    throw std::out_of_range("RunScale: scale shift " + std::to_string(shift) + " above " +
                            std::to_string(kMaxScaleShift));
  }
  return execute::quantized_ops::InterpolateFixedPoint(a, b, weight, shift);
}

// Without a trace, with every address inside its lane and outputs that meet
// neither each other nor the input, lane by lane: each window point's
// maximum into a row of outputs at a time, in the flipped bytes that compare
// as unsigned ones. False otherwise, for the element form.
template <class Set>
bool MaxPoolAtOnce(Machine& s, const vyn::BasicRunMaxPool<Set>& r) {
  // The product is taken in 64 bits because two 32-bit sizes can pass 32 bits.
  const uint64_t outputs = uint64_t{r.output_height} * r.output_width, size = s.data_mem_[0].size();
  // Nothing to write counts as done; leaving here also keeps outputs - 1 below from wrapping.
  if (outputs == 0) return true;
  if (Overlapping(r.output_addr, outputs)) return false;
  const int64_t last_y = LastInputRead(r.output_height, r.y_stride, r.pool_height, r.top_pad, r.input_height);
  const int64_t last_x = LastInputRead(r.output_width, r.x_stride, r.pool_width, r.left_pad, r.input_width);
  const bool reads = last_y >= 0 && last_x >= 0;
  // Offset of the furthest byte read, from the largest row and column together: row 3, stride 16,
  // column 9 give 57. Checking this one offset covers the nearer reads.
  const uint64_t last_read = reads ? uint64_t(last_y) * r.input_stride + uint64_t(last_x) : 0;
  if (reads && !Below(r.input_addr, last_read, size)) return false;
  for (const uint32_t o : r.output_addr) {
    if (!Below(o, outputs - 1, size)) return false;
    // Compares the output range with everything from input_addr to the last read. The element form
    // reads input after storing earlier outputs, so on an overlap its result depends on that
    // order, which writing whole lanes at the end would not reproduce.
    if (reads && o + outputs > r.input_addr && o <= r.input_addr + last_read) return false;
  }
  // Flipping the top bit maps signed order onto unsigned order: -128 becomes 0x00, -1 becomes 0x7F
  // and 127 becomes 0xFF.
  const uint8_t flip = r.signed_input ? 0x80 : 0;
  const auto pad = static_cast<uint8_t>(static_cast<uint8_t>(r.pad_value) ^ flip);
  auto& runs = s.conv_scratch_.column_runs;
  runs.resize(r.pool_width);
  // The run depends on the window column alone, so it is worked out once and reused for the rows
  // and lanes.
  for (uint32_t kx = 0; kx < r.pool_width; ++kx) runs[kx] = InsideColumns(r, kx);
  auto& tile = s.pipeline_tile_;
  tile.resize(outputs);
  const uint32_t width = r.output_width;
  for (auto& lane : s.data_mem_) {
    // Zero is the lowest flipped value, -128 signed or 0 unsigned, so any candidate can replace
    // it. The buffer is shared by the lanes and must start afresh for each.
    std::fill(tile.begin(), tile.end(), 0);
    for (uint32_t ky = 0; ky < r.pool_height; ++ky) {
      for (uint32_t kx = 0; kx < r.pool_width; ++kx) {
        const ColumnRun run = runs[kx];
        for (uint32_t oy = 0; oy < r.output_height; ++oy) {
          uint8_t* row = tile.data() + uint64_t{oy} * width;
          const int64_t iy = int64_t{oy} * r.y_stride + ky - int64_t{r.top_pad};
          const bool inside = iy >= 0 && iy < int64_t{r.input_height};
          for (uint32_t x = 0; x < width; ++x) {
            // Window points outside the input offer the padding byte: the whole row when iy is out
            // of range, otherwise just the columns before and after the run.
            if (!inside || x < run.first || x >= run.end) row[x] = std::max(row[x], pad);
          }
          // Must come before the pointer below, which would be formed from a negative or too large
          // row.
          if (!inside) continue;
          // Points at the input byte for output column run.first. With left_pad 1, stride 2 and kx
          // 0, the run starts at output 1 and the pointer at input column 1 * 2 + 0 - 1 = 1; each
          // further output moves it by x_stride.
          const uint8_t* in = lane.data() + r.input_addr + static_cast<uint64_t>(iy) * r.input_stride +
                              (uint64_t{run.first} * r.x_stride + kx - r.left_pad);
          for (uint32_t x = run.first; x < run.end; ++x) {
            row[x] = std::max(row[x], static_cast<uint8_t>(in[uint64_t{x - run.first} * r.x_stride] ^ flip));
          }
        }
      }
    }
    for (const uint32_t o : r.output_addr) {
      // A second XOR with the same mask restores the original byte.
      for (uint64_t p = 0; p < outputs; ++p) lane[o + p] = tile[p] ^ flip;
    }
  }
  return true;
}

}  // namespace

// Separable two-tap interpolation: columns first with the column entry, then
// rows. The tables decide between nearest-neighbour and bilinear.
template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicRunScale<Set>& r,
                      const debug::Location& loc) {
  auto trace = OpenTrace(unit, true);
  OutputCheck check(*this, loc, r.signed_input, false);
  // Both act-state forms hold the same tables.
  const auto& state = act_states_.at(unit.index);
  // The visitor returns an address, so the tables are not copied. std::visit needs one return
  // type, so this compiles only while both forms declare the table with the same type.
  const auto& source = *std::visit([](const auto& f) { return &f.scale_source; }, state);
  const auto& weight = *std::visit([](const auto& f) { return &f.scale_weight; }, state);
  const auto& shift = *std::visit([](const auto& f) { return &f.scale_shift; }, state);
  for (uint32_t i = 0; i < r.output_height; ++i) {
    for (uint32_t j = 0; j < r.output_width; ++j) {
      // Index 0 of each table serves columns and is looked up by j, index 1 serves rows and is
      // looked up by i.
      const auto [x0, x1] = source[0].at(j);
      const auto [y0, y1] = source[1].at(i);
      const int16_t wx = weight[0].at(j), wy = weight[1].at(i);
      const int8_t sx = shift[0].at(j), sy = shift[1].at(i);
      const uint64_t position = uint64_t{i} * r.output_width + j;
      for (uint32_t c = 0; c < static_cast<uint32_t>(arch_.channels); ++c) {
        const auto& lane = data_mem_.at(c);
        // Reads one input sample, sign-extended when the input is signed. The address is summed in
        // signed 64 bits; a negative sum turns into a huge unsigned index, which at() rejects.
        const auto p = [&](int64_t y, int64_t x) -> int64_t {
          const uint8_t byte =
              lane.at(static_cast<uint64_t>(int64_t{r.input_addr} + y * r.input_stride + x));
          return r.signed_input ? int64_t{static_cast<int8_t>(byte)} : int64_t{byte};
        };
        const int64_t top = Interpolate(p(y0, x0), p(y0, x1), wx, sx);
        const int64_t bottom = Interpolate(p(y1, x0), p(y1, x1), wx, sx);
        // The row results enter this step at full width; only the final value is narrowed, so the
        // intermediate ones are not clipped.
        const int64_t v = Interpolate(top, bottom, wy, sy);
        // The signedness picks the clamp: 300 becomes 127 signed or 255 unsigned, and -5 stays -5
        // signed but becomes 0 unsigned.
        const int64_t out = r.signed_input ? execute::Saturate<int8_t>(v)
                                           : execute::Saturate<uint8_t>(v);
        check.Check(i, j, c, out);
        const auto byte = static_cast<uint8_t>(out);
        // Stored pixel by pixel, so where an output overlaps the input, later positions read the
        // new bytes.
        for (uint32_t o : r.output_addr) data_mem_.at(c).at(o + position) = byte;
        trace.DoIt(static_cast<int>(c), static_cast<uint32_t>(position), byte);
      }
    }
  }
}

// Window maximum; positions outside the valid input take the padding byte.
template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicRunMaxPool<Set>& r,
                      const debug::Location& /*loc*/) {
  auto trace = OpenTrace(unit, true);
  // The fast form records no trace, so it is skipped when tracing. When it returns false it has
  // not yet written to a lane, so the loop below starts from unchanged memory.
  if (!trace.enabled() && MaxPoolAtOnce(*this, r)) return;
  // Signed bytes compare as unsigned ones after flipping the sign bit.
  const uint8_t flip = r.signed_input ? 0x80 : 0;
  // Kept unflipped here, unlike in MaxPoolAtOnce, because the comparison below flips both sides
  // itself.
  const auto pad = static_cast<uint8_t>(r.pad_value);
  for (uint32_t oy = 0; oy < r.output_height; ++oy) {
    for (uint32_t ox = 0; ox < r.output_width; ++ox) {
      const uint64_t position = uint64_t{oy} * r.output_width + ox;
      for (uint32_t c = 0; c < static_cast<uint32_t>(arch_.channels); ++c) {
        const auto& lane = data_mem_.at(c);
        uint8_t m = flip;  // -128 signed, 0 unsigned
        for (uint32_t ky = 0; ky < r.pool_height; ++ky) {
          const int64_t iy = int64_t{oy} * r.y_stride + ky - int64_t{r.top_pad};
          for (uint32_t kx = 0; kx < r.pool_width; ++kx) {
            // Signed, since the left pad can put the position before column 0: ox 0, left_pad 1
            // and kx 0 give -1, which takes the padding byte.
            const int64_t ix = int64_t{ox} * r.x_stride - int64_t{r.left_pad} + kx;
            const bool inside = iy >= 0 && iy < int64_t{r.input_height} && ix >= 0 &&
                                ix < int64_t{r.input_width};
            const uint8_t candidate =
                inside ? lane.at(r.input_addr + static_cast<uint64_t>(iy) * r.input_stride +
                                 static_cast<uint64_t>(ix))
                       : pad;
            // For signed input, 1 against -1 compares as 0x81 against 0x7F, so 1 wins, though its
            // raw byte 0x01 is below 0xFF. The stored maximum stays in its original form.
            if ((candidate ^ flip) > (m ^ flip)) m = candidate;
          }
        }
        for (uint32_t o : r.output_addr) data_mem_.at(c).at(o + position) = m;
        trace.DoIt(static_cast<int>(c), static_cast<uint32_t>(position), m);
      }
    }
  }
}

// The bodies live in this source file, so other sources can link only to the instantiations listed
// here; a further instruction set needs its own.
template void Machine::Execute(const vyn::Unit&, const vyn::BasicRunScale<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicRunScale<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicRunMaxPool<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&,
                               const vyn::BasicRunMaxPool<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);

}  // namespace ruvo::sim::detail

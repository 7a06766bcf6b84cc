/*
 * Builds one byte buffer holding the height table followed by the width table.
 * ComputeUpsamplingParameters validates the Arch and the sides, rounds both entry counts up,
 * allocates the buffer zeroed and has WriteAxis fill in the real entries. The padding entries are
 * the ones WriteAxis leaves untouched.
 */
#include "virtual/params/upsampling_params.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "arithmetic/upsampling_entry.h"
#include "virtual/params/layer_param_checks.h"

namespace ruvo::compile {
namespace {

using execute::quantized_ops::ComputeUpsamplingEntry;
using execute::quantized_ops::UpsamplingEntry;
using execute::quantized_ops::UpsamplingMethod;

// Must match the entry_size default of the record, which is not set from here.
constexpr int32_t kEntryBytes = 8;

// A side the 16-bit source indices can address.
int32_t Side(const ir::Tensor& t, size_t axis) {
  const int32_t side = t.shape.shape.at(axis);
  if (side < 1 || side > std::numeric_limits<int16_t>::max()) {
    throw std::invalid_argument("Upsampling tensor '" + t.id + "' has side " + std::to_string(side) +
                                ", outside 1 to 32767");
  }
  return side;
}

// Stores the low 16 bits, low byte first, whatever the host's byte order: 300 becomes 44, 1.
// Negative values keep their two's complement form.
void Put16(uint8_t* at, int64_t v) {
  const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
  at[0] = static_cast<uint8_t>(u);
  at[1] = static_cast<uint8_t>(u >> 8);
}

// Writes the entries of one axis from `at`.
void WriteAxis(uint8_t* at, int32_t in, int32_t out, const std::string& mode, UpsamplingMethod method) {
  const float scale = execute::quantized_ops::UpsamplingScale(in, out, mode);
  // Writes exactly out entries, so the caller must provide out * 8 bytes from `at`.
  for (int32_t i = 0; i < out; ++i, at += kEntryBytes) {
    const UpsamplingEntry e = ComputeUpsamplingEntry(i, in, scale, mode, method);
    Put16(at, e.lower);
    Put16(at + 2, e.upper);
    Put16(at + 4, e.multiplier);
    at[6] = 0;
    at[7] = static_cast<uint8_t>(e.exponent);
  }
}

}  // namespace

UpsamplingParameters ComputeUpsamplingParameters(const ir::Upsampling& n, const Relations&,
                                                 const vyn::Arch& arch) {
  RequireParameterArch(arch);
  // Together with the check above this makes channels at least 8, so q below is at least 1 and can
  // be divided by.
  if (arch.channels % 8 != 0) {
    throw std::invalid_argument("Arch channels must be a multiple of 8 for upsampling tables, got " +
                                std::to_string(arch.channels));
  }
  const int32_t in_h = Side(n.input, 2), in_w = Side(n.input, 3);
  const int32_t out_h = Side(n.output, 2), out_w = Side(n.output, 3);
  const UpsamplingMethod method = execute::quantized_ops::ParseUpsamplingMethod(n.method);
  // Each table fills whole rows of channels / 8 entries.
  const int32_t q = arch.channels / 8;
  // With 64 channels q is 8, and 20 output rows become 27 / 8 * 8 = 24 entries.
  const auto round_up = [q](int32_t out) { return static_cast<int32_t>((int64_t{out} + q - 1) / q * q); };

  UpsamplingParameters params;
  params.height_entries = round_up(out_h);
  params.width_entries = round_up(out_w);
  params.data.assign(
      RecordBytes((int64_t{params.height_entries} + params.width_entries) * kEntryBytes, n.output.id), 0);
  const std::string& mode = n.coordinate_transformation_mode;
  WriteAxis(params.data.data(), in_h, out_h, mode, method);
  // The width table starts after the padded height table, not after out_h entries: with 24 height
  // entries it begins at byte 192.
  WriteAxis(params.data.data() + int64_t{params.height_entries} * kEntryBytes, in_w, out_w, mode, method);
  return params;
}

}  // namespace ruvo::compile

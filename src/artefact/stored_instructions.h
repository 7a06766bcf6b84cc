/*
 * Tells libnop at compile time which members of each instruction record to write and read, and in
 * what order. libnop writes a structure as a member count followed by the values, without names,
 * so a read relies on the same list that produced the bytes: a changed count is rejected, but two
 * swapped members of one type would be read back exchanged. Most records are handled by their list
 * alone. The vyn RequantizeSetup instead passes through a mirror structure and a hand-written
 * Encoding in libnop's own namespace, which converts on the way out and back.
 */
#pragma once
// Stored layout of the IP instruction records of both sets, as simulator
// artefacts hold them: each record a libnop structure of its stored members.
// Not every member is stored (the convolution lock-group words, the local
// strides, the store's duplicate flag), and the pipeline and scale records
// store their last flags after the semaphore maps: that order is the format.

#include <nop/serializer.h>
#include <nop/structure.h>

#include "vyn/ip-api/instructions.h"
#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::vyn {

NOP_EXTERNAL_STRUCTURE(BasicUnit, type, index);
NOP_EXTERNAL_STRUCTURE(BasicMem, type, index);
NOP_EXTERNAL_STRUCTURE(BasicSema, from, to, memory, dep_type);

NOP_EXTERNAL_STRUCTURE(BasicDepthwiseConv, output_addr, output_height, output_width, input_addr,
                       input_height, input_width, input_stride, top_pad, left_pad, weight_addr,
                       kernel_height, kernel_width, x_stride, y_stride, accumulate, zero_point,
                       signed_input, is_small, wait_for_idle, decs, incs);
// A read fills in just the listed members, so one left out keeps the value that the destination
// record already had. The load stores its depth and duplicate flag; the store below has neither in
// its list.
NOP_EXTERNAL_STRUCTURE(BasicLoadTile, local_addr, ddr_offset, tile_height, tile_width, tile_depth,
                       stride, duplicate, decs, incs);
NOP_EXTERNAL_STRUCTURE(BasicStoreTile, local_addr, ddr_offset, tile_height, tile_width, stride, decs,
                       incs);
NOP_EXTERNAL_STRUCTURE(BasicLoadWeight, dest_addr, ddr_offset, count, decs, incs);
NOP_EXTERNAL_STRUCTURE(BasicBiasAddSetup, enable_flag, weight_addr, decs, incs);
NOP_EXTERNAL_STRUCTURE(BasicScaleSetup, weight_addr, dimension_selector, dimension_start,
                       dimension_size, dimension_offset, decs, incs);
NOP_EXTERNAL_STRUCTURE(BasicRunPipeline, pattern_selector, output_addr, input0_addr, input0_height,
                       input0_width, input1_addr, input1_height, input1_width, decs, incs,
                       signed_output, output_stride);
NOP_EXTERNAL_STRUCTURE(BasicRunScale, output_addr, output_height, output_width, input_addr,
                       input_stride, decs, incs, signed_input);
// Here signed_input comes before the semaphore maps, while the scale record above has it after
// them. Making the lists uniform would change the bytes.
NOP_EXTERNAL_STRUCTURE(BasicRunMaxPool, output_addr, output_height, output_width, input_addr,
                       input_height, input_width, input_stride, top_pad, left_pad, pool_height,
                       pool_width, x_stride, y_stride, pad_value, signed_input, decs, incs);

NOP_EXTERNAL_STRUCTURE(Convolution, output_addr, output_height, output_width, input_addr,
                       input_height, input_width, input_stride, top_pad, left_pad, weight_addr,
                       kernel_height, kernel_width, x_stride, y_stride, accumulate, zero_point,
                       signed_input, is_small, wait_for_idle, is_transposed, chain_position,
                       reduct_mode, reduct_sync_fix, decs, incs);
NOP_EXTERNAL_STRUCTURE(ActivationSetup, weight_addr, activation_type, decs, incs);

// The vyn zero points are stored in the unsigned encoding: their bit pattern.
struct StoredRequantizeSetup {
  // Unsigned where the record has signed zero points. libnop picks an integer's encoding from its
  // type and value, so these types are part of the format.
  uint32_t slot_selector = 0;
  uint32_t weight_addr = 0;
  uint32_t input_zero_point = 0;
  uint32_t output_zero_point = 0;
  SemaMap decs;
  SemaMap incs;
};
NOP_EXTERNAL_STRUCTURE(StoredRequantizeSetup, slot_selector, weight_addr, input_zero_point,
                       output_zero_point, decs, incs);

}  // namespace ruvo::vyn

namespace ruvo::vyn::olvet1 {

// Same order as the vyn convolution but without is_transposed. The two lists therefore have
// different member counts, and neither reads the other's bytes.
NOP_EXTERNAL_STRUCTURE(Convolution, output_addr, output_height, output_width, input_addr,
                       input_height, input_width, input_stride, top_pad, left_pad, weight_addr,
                       kernel_height, kernel_width, x_stride, y_stride, accumulate, zero_point,
                       signed_input, is_small, wait_for_idle, chain_position, reduct_mode,
                       reduct_sync_fix, decs, incs);
NOP_EXTERNAL_STRUCTURE(ActivationSetup, enable_flag, weight_addr, activation_type, decs, incs);
// Listed directly, without a mirror, and with an enable_flag that the vyn record's stored form
// lacks.
NOP_EXTERNAL_STRUCTURE(RequantizeSetup, slot_selector, enable_flag, weight_addr, input_zero_point,
                       output_zero_point, decs, incs);

}  // namespace ruvo::vyn::olvet1

namespace nop {

// Stores a record through a mirror whose members carry the stored widths.
template <>
struct Encoding<ruvo::vyn::RequantizeSetup> : EncodingIO<ruvo::vyn::RequantizeSetup> {
  using Type = ruvo::vyn::RequantizeSetup;
  using Stored = ruvo::vyn::StoredRequantizeSetup;

  // Converts by value, modulo 2^32: a zero point of -1 becomes 4294967295, which libnop writes as
  // a prefix and four bytes, where a signed -1 would take a single byte. Both semaphore maps are
  // copied on each call.
  static Stored ToStored(const Type& v) {
    return {v.slot_selector, v.weight_addr, static_cast<uint32_t>(v.input_zero_point),
            static_cast<uint32_t>(v.output_zero_point), v.decs, v.incs};
  }

  // Prefix, Size and WritePayload must go through the same conversion, or the announced prefix and
  // size would not fit the payload written.
  static EncodingByte Prefix(const Type& v) { return Encoding<Stored>::Prefix(ToStored(v)); }
  static std::size_t Size(const Type& v) { return Encoding<Stored>::Size(ToStored(v)); }
  static constexpr bool Match(EncodingByte prefix) { return Encoding<Stored>::Match(prefix); }

  template <typename Writer>
  static Status<void> WritePayload(EncodingByte prefix, const Type& v, Writer* writer) {
    return Encoding<Stored>::WritePayload(prefix, ToStored(v), writer);
  }

  template <typename Reader>
  static Status<void> ReadPayload(EncodingByte prefix, Type* v, Reader* reader) {
    // Decoded into a local first, so a failed read returns its error and leaves *v as it was. On
    // success the casts undo ToStored, 4294967295 becoming -1 again, and the maps are moved
    // instead of copied.
    Stored stored;
    auto status = Encoding<Stored>::ReadPayload(prefix, &stored, reader);
    if (!status) return status;
    *v = Type{stored.slot_selector, stored.weight_addr, static_cast<int32_t>(stored.input_zero_point),
              static_cast<int32_t>(stored.output_zero_point), std::move(stored.decs),
              std::move(stored.incs)};
    return {};
  }
};

}  // namespace nop

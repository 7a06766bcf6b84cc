#pragma once
// libnop's encoding of the large unions, declared where their stored layouts
// are and defined once, in the union's own source: otherwise every source
// that stores a graph or an instruction would generate the encoding of every
// alternative again. The bytes are libnop's variant encoding: the Variant
// prefix, the index as int32 (-1 for empty) and the alternative.

#include <cstddef>

#include <nop/base/encoding.h>

#include "ir/byte_buffer_io.h"

namespace ruvo::ir {

template <typename V>
struct OutOfLineVariantEncoding : nop::EncodingIO<V> {
  using Type = V;

  static constexpr nop::EncodingByte Prefix(const V& /*value*/) {
    return nop::EncodingByte::Variant;
  }
  static constexpr bool Match(nop::EncodingByte prefix) {
    return prefix == nop::EncodingByte::Variant;
  }
  static std::size_t Size(const V& value);
  static nop::Status<void> WritePayload(nop::EncodingByte prefix, const V& value,
                                        ByteVectorWriter* writer);
  static nop::Status<void> ReadPayload(nop::EncodingByte prefix, V* value,
                                       ByteSpanReader* reader);
};

}  // namespace ruvo::ir

// Declares the encoding of variant type V as defined elsewhere; at global
// scope, before anything encodes a V.
#define RUVO_OUT_OF_LINE_VARIANT_ENCODING(...)                                     \
  namespace nop {                                                                  \
  template <>                                                                      \
  struct Encoding<__VA_ARGS__> : ::ruvo::ir::OutOfLineVariantEncoding<__VA_ARGS__> {}; \
  }

/*
 * Sizes, writes and reads a variant as an index followed by the alternative it selects. Size and
 * WritePayload take the index from the value and visit what it holds; ReadPayload reverses this,
 * making the value hold the stored alternative before filling it in.
 */
#pragma once
// Definitions behind variant_encoding.h, for the one source of each union:
// include this, then instantiate `template struct OutOfLineVariantEncoding<V>;`.

#include <cstdint>
#include <type_traits>

#include <nop/base/encoding.h>
#include <nop/base/variant.h>

#include "ir/variant_encoding.h"

namespace ruvo::ir {

// Left undefined, so only a nop::Variant has a count; the empty state is not counted.
template <typename V>
struct AlternativeCount;
template <typename... Ts>
struct AlternativeCount<nop::Variant<Ts...>>
    : std::integral_constant<std::int32_t, static_cast<std::int32_t>(sizeof...(Ts))> {};

template <typename V>
std::size_t OutOfLineVariantEncoding<V>::Size(const V& value) {
  // An empty variant takes three bytes: the prefix, -1 in one byte, and libnop's one-byte nil.
  return nop::BaseEncodingSize(Prefix(value)) + nop::Encoding<std::int32_t>::Size(value.index()) +
         value.Visit([](const auto& element) {
           using Element = std::decay_t<decltype(element)>;
           return nop::Encoding<Element>::Size(element);
         });
}

template <typename V>
nop::Status<void> OutOfLineVariantEncoding<V>::WritePayload(nop::EncodingByte /*prefix*/,
                                                            const V& value,
                                                            ByteVectorWriter* writer) {
  // EncodingIO has already written the prefix.
  if (auto status = nop::Encoding<std::int32_t>::Write(value.index(), writer); !status) {
    return status;
  }
  return value.Visit([writer](const auto& element) {
    using Element = std::decay_t<decltype(element)>;
    return nop::Encoding<Element>::Write(element, writer);
  });
}

template <typename V>
nop::Status<void> OutOfLineVariantEncoding<V>::ReadPayload(nop::EncodingByte /*prefix*/, V* value,
                                                           ByteSpanReader* reader) {
  std::int32_t index = 0;
  if (auto status = nop::Encoding<std::int32_t>::Read(&index, reader); !status) return status;
  // With three alternatives, -1 to 2 pass and 3 is refused, before the value is touched.
  if (index < V::kEmptyIndex || index >= AlternativeCount<V>::value) {
    return nop::ErrorStatus::UnexpectedVariantType;
  }
  // Visit dispatches on the current alternative, so it must be switched first. A failed read below
  // leaves the value switched and perhaps partly filled.
  value->Become(index);
  return value->Visit([reader](auto&& element) {
    using Element = std::decay_t<decltype(element)>;
    return nop::Encoding<Element>::Read(&element, reader);
  });
}

}  // namespace ruvo::ir

/*
 * Lets libnop read and write an instruction id as a plain signed 64-bit integer by passing each
 * step to its int64_t encoding. Prefix, size and payload must all come from the same signed value,
 * because the prefix decides how many bytes follow.
 */
#pragma once
// How an instruction id is stored by libnop: its whole 64-bit value, signed,
// with nothing around it.

#include <cstddef>
#include <cstdint>

#include <nop/base/encoding.h>

#include "virtual/code/instr_id.h"

template <>
struct nop::Encoding<ruvo::compile::instructions::InstrId>
    : EncodingIO<ruvo::compile::instructions::InstrId> {
  using Type = ruvo::compile::instructions::InstrId;

  static constexpr EncodingByte Prefix(const Type& id) {
    return Encoding<std::int64_t>::Prefix(Signed(id));
  }
  static constexpr std::size_t Size(const Type& id) {
    return Encoding<std::int64_t>::Size(Signed(id));
  }
  static constexpr bool Match(EncodingByte prefix) {
    return Encoding<std::int64_t>::Match(prefix);
  }
  template <typename Writer>
  static Status<void> WritePayload(EncodingByte prefix, const Type& id, Writer* writer) {
    return Encoding<std::int64_t>::WritePayload(prefix, Signed(id), writer);
  }
  template <typename Reader>
  static Status<void> ReadPayload(EncodingByte prefix, Type* id, Reader* reader) {
    std::int64_t value = 0;
    auto status = Encoding<std::int64_t>::ReadPayload(prefix, &value, reader);
    // A failed read leaves the id as it was.
    if (status) id->value = static_cast<std::uint64_t>(value);
    return status;
  }

 private:
  // An id with the top bit set is stored as a negative number and regains the same bits on
  // reading.
  static constexpr std::int64_t Signed(const Type& id) {
    return static_cast<std::int64_t>(id.value);
  }
};

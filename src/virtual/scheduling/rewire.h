#pragma once
// Redirecting a reader from one buffer to another: every source field of the
// instruction whose buffer is stored in `from` is pointed at `to` itself.
// The scheduler and the allocator share the rule and differ only in where
// the storage of a field comes from. Destination fields never change.

#include <glog/logging.h>

#include <stdexcept>
#include <type_traits>
#include <variant>

#include "virtual/code/buffer.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/code.h"

namespace ruvo::compile::schedule {

// storage_of(field) returns a pointer to the buffer whose memory the field's
// buffer shares, or nullptr when it knows none (the field then stays).
// `from` and `to` of different kinds log "Incompatible buffer types" with
// the three buffers and throw std::logic_error at the first source field.
template <class RefKind, class FromKind, class ToKind, class StorageOf>
void TryRewire(buffer::Buffer<RefKind>& ref, const buffer::Buffer<FromKind>& from,
               const buffer::Buffer<ToKind>& to, const StorageOf& storage_of) {
  if constexpr (std::is_same_v<FromKind, ToKind>) {
    if constexpr (std::is_same_v<RefKind, FromKind>) {
      const buffer::XBuf* storage = storage_of(buffer::XBuf(ref));
      if (storage != nullptr && std::get<buffer::Buffer<RefKind>>(*storage).id == from.id) ref = to;
    }
    // A field of another kind than the rewired buffer stays.
  } else {
    LOG(ERROR) << "Incompatible buffer types" << buffer::XBuf(ref) << " " << buffer::XBuf(from)
               << " " << buffer::XBuf(to);
    throw std::logic_error("Incompatible buffer types");
  }
}

template <class StorageOf>
void RewireSources(instructions::VirtualInstruction& instruction, const buffer::XBuf& from,
                   const buffer::XBuf& to, const StorageOf& storage_of) {
  for (const buffer::MutableXBuf& source : instructions::GetMutableSources(instruction)) {
    std::visit([&](auto* ref, const auto& f, const auto& t) { TryRewire(*ref, f, t, storage_of); },
               source, from, to);
  }
}

}  // namespace ruvo::compile::schedule

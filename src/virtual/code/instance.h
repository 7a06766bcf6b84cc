#pragma once
// One copy of a buffer: instance 0 is the buffer itself, every other number a
// duplicate drawn from the scheduler's shared instance generator. Ordered by
// buffer first, then by instance number; the ordered tables of banks and
// conflicts rely on that.

#include <cstddef>
#include <cstdint>

#include "virtual/code/buffer.h"
#include "virtual/code/buffer_hasher.h"
#include "virtual/code/id_gen.h"

namespace ruvo::compile::schedule {

template <class B>
struct Instance {
  using Id = typename IdGen<Instance>::Id;

  B id;
  Id dup = 0;

  bool operator==(const Instance&) const = default;
  auto operator<=>(const Instance&) const = default;
};

using BufInstance = Instance<buffer::XBuf>;

// The buffer's hash combined with the instance number, golden-ratio style.
struct InstanceHasher {
  std::size_t operator()(const BufInstance& instance) const {
    constexpr uint64_t kGolden = 0x9e3779b9;
    const uint64_t seed = Hasher{}(instance.id);
    return seed ^ (instance.dup + kGolden + (seed << 6) + (seed >> 2));
  }
};

template <class B>
Instance<B> DupOf(const B& buf, typename Instance<B>::Id dup) {
  return {buf, dup};
}

}  // namespace ruvo::compile::schedule

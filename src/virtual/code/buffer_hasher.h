#pragma once
// The hash of the scheduler's tables keyed by buffer: the golden-ratio
// combination of the kind index (from a zero seed) and then of the id, so a
// data and a weight buffer of one id hash apart.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "virtual/code/buffer.h"

namespace ruvo::compile {

struct Hasher {
  std::size_t operator()(const buffer::XBuf& buf) const {
    constexpr uint64_t kGolden = 0x9e3779b9;
    const uint64_t seed = buf.index() + kGolden;
    const uint64_t id =
        static_cast<uint64_t>(std::visit([](const auto& b) { return b.id; }, buf));
    return seed ^ (id + kGolden + (seed << 6) + (seed >> 2));
  }
};

}  // namespace ruvo::compile

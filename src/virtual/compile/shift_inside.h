#pragma once
// A layer reads its part of an input out of the data buffer its producer
// filled, which may hold more: the producer's tile, widened where another
// reader needed more.

#include <cstdint>
#include <string>

#include "ir/tile.h"

namespace ruvo::compile {

// Row-major element offset of `part` inside `held`; throws std::logic_error
// naming `layer` when `part` leaves `held`.
int64_t ShiftInside(const Tile& held, const Tile& part, const std::string& layer);

}  // namespace ruvo::compile

#pragma once
// An inclusive rectangle of pixels in the height x width plane.

#include <cstdint>
#include <ostream>

#include "ir/internal_check.h"

namespace ruvo::compile {

struct Tile {
  int32_t start_x = 0;
  int32_t start_y = 0;
  int32_t end_x = 0;
  int32_t end_y = 0;

  // A default tile is the single pixel (0, 0), so default records store
  // deterministic bytes.
  Tile() = default;
  Tile(int32_t sx, int32_t sy, int32_t ex, int32_t ey)
      : start_x(sx), start_y(sy), end_x(ex), end_y(ey) {
    RUVO_CHECK_GT(end_y - start_y + 1, 0) << "Found negative sized tile on y-axis";
    RUVO_CHECK_GT(end_x - start_x + 1, 0) << "Found negative sized tile on x-axis";
  }

  int32_t Width() const { return end_x - start_x + 1; }
  int32_t Height() const { return end_y - start_y + 1; }

  bool operator==(const Tile&) const = default;
  auto operator<=>(const Tile&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Tile& t) {
  return os << "Tile[(" << t.start_x << "," << t.start_y << "), (" << t.end_x << "," << t.end_y
            << ")]";
}

}  // namespace ruvo::compile

/*
 * Refuses a part that sticks out of the held tile, then counts whole held rows plus columns up to
 * its first pixel.
 */
#include "virtual/compile/shift_inside.h"

#include <sstream>
#include <stdexcept>

namespace ruvo::compile {

int64_t ShiftInside(const Tile& held, const Tile& part, const std::string& layer) {
  if (part.start_x < held.start_x || part.start_y < held.start_y || part.end_x > held.end_x ||
      part.end_y > held.end_y) {
    std::ostringstream os;
    os << "Layer " << layer << " reads " << part << " of its input, but the data it is handed holds " << held;
    throw std::logic_error(os.str());
  }
  // Held width 10, part 3 rows down and 2 columns in: 3 * 10 + 2 = 32.
  return (int64_t{part.start_y} - held.start_y) * held.Width() + (int64_t{part.start_x} - held.start_x);
}

}  // namespace ruvo::compile

/*
 * Renders bytes as hex text in memory and, independently of that, replaces whole files, turning
 * failure into an exception.
 */
#include "sim/buffer_dump.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "io/file_replace.h"

namespace ruvo::sim::detail {

std::string DumpAsText(const uint8_t* bytes, int64_t size) {
  constexpr int64_t kLineWidth = 16;
  std::ostringstream os;
  os << std::hex << std::uppercase << std::setfill('0');
  // Size 18 gives offsets 00000000 and 00000010, the second with two bytes; size 0 gives no text.
  for (int64_t line = 0; line < size; line += kLineWidth) {
    os << std::setw(8) << line << '/';
    for (int64_t i = line; i < std::min(size, line + kLineWidth); ++i) {
      if (i != line) os << ' ';
      // An unwidened uint8_t would print as a character; setw lasts for one output only.
      os << std::setw(2) << unsigned{bytes[i]};
    }
    os << ";\n";
  }
  return os.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  // Every failure kind ends in the same exception, which names only the path.
  if (io::ReplaceFile(path, bytes).failure != io::ReplaceFailure::kNone) {
    throw std::runtime_error("Cannot write simulator dump " + path.string());
  }
}

}  // namespace ruvo::sim::detail

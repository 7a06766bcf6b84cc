#include "sim/buffer_dump.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace ruvo::sim::detail {

std::string DumpAsText(const uint8_t* bytes, int64_t size) {
  constexpr int64_t kLineWidth = 16;
  std::ostringstream os;
  os << std::hex << std::uppercase << std::setfill('0');
  for (int64_t line = 0; line < size; line += kLineWidth) {
    os << std::setw(8) << line << '/';
    for (int64_t i = line; i < std::min(size, line + kLineWidth); ++i) {
      if (i != line) os << ' ';
      os << std::setw(2) << unsigned{bytes[i]};
    }
    os << ";\n";
  }
  return os.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path partial = path;
  partial += ".partial";
  {
    std::ofstream os(partial, std::ios::binary | std::ios::trunc);
    os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    os.close();
    if (!os) throw std::runtime_error("Cannot write simulator dump " + path.string());
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) throw std::runtime_error("Cannot write simulator dump " + path.string());
}

}  // namespace ruvo::sim::detail

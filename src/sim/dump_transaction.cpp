/*
 * Writes a hex text trace of data writes: the constructor opens one appending stream per channel,
 * and both DoIt overloads hand their value and digit count to Line, which does the formatting and
 * the error check.
 */
#include "sim/dump_transaction.h"

#include <iomanip>
#include <stdexcept>

namespace ruvo::sim::detail {

DumpTransaction::DumpTransaction(bool enabled, const std::filesystem::path& dir,
                                 const std::string& kind, int unit, int channels)
    : enabled_(enabled) {
  if (!enabled_) return;
  const auto unit_dir = dir / (kind + std::to_string(unit));
  lanes_.reserve(channels);
  for (int j = 0; j < channels; ++j) {
    const auto file = unit_dir / ("ch" + std::to_string(j) + ".hex");
    lanes_.emplace_back(file, std::ios::app);
    if (!lanes_.back()) throw std::runtime_error("Cannot write transaction trace " + file.string());
  }
}

void DumpTransaction::DoIt(int lane, uint32_t address, int32_t value) {
  // The cast keeps the bit pattern, so -1 is written as FFFFFFFF.
  Line(lane, address, static_cast<uint32_t>(value), 8);
}

void DumpTransaction::DoIt(int lane, uint32_t address, uint8_t value) {
  Line(lane, address, value, 2);
}

void DumpTransaction::Line(int lane, uint32_t address, uint32_t value, int width) {
  if (!enabled_) return;
  auto& os = lanes_.at(lane);
  // std::endl flushes, so the check below sees a failed write of this line instead of leaving it
  // in the buffer.
  os << std::hex << std::uppercase << std::setfill('0') << std::setw(8) << address << ' '
     << std::setw(width) << value << std::endl;
  if (!os) throw std::runtime_error("Writing a transaction trace failed");
}

}  // namespace ruvo::sim::detail

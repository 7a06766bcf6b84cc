#pragma once
// Transaction trace of one data effect: one text file per channel lane of the
// unit, appended to with one line per byte or word written.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ruvo::sim::detail {

class DumpTransaction {
 public:
  // Opens dir/<kind><unit>/ch<j>.hex for appending, j below channels, when
  // enabled. The directory must have been prepared for the subgraph.
  DumpTransaction(bool enabled, const std::filesystem::path& dir, const std::string& kind,
                  int unit, int channels);

  // "AAAAAAAA VVVVVVVV": a word in 32-bit two's complement.
  void DoIt(int lane, uint32_t address, int32_t value);
  // "AAAAAAAA VV": a byte.
  void DoIt(int lane, uint32_t address, uint8_t value);

  bool enabled() const { return enabled_; }

 private:
  void Line(int lane, uint32_t address, uint32_t value, int width);

  bool enabled_ = false;
  std::vector<std::ofstream> lanes_;
};

}  // namespace ruvo::sim::detail

/*
 * Pins the exact text printed for maps, quantization parameters and input/output areas, down to
 * brackets, tabs and newlines, so a change in the format shows up as a string mismatch.
 */
#include "artefact/io_area.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ruvo::compile {
namespace {

TEST(IoAreaText, MapsListsAndAreas) {
  EXPECT_EQ(PrintMap({{"a", 1}, {"b", 2}}, ','), "[{a, 1},{b, 2}]");
  EXPECT_EQ(PrintMap({}, ','), "[]");
  EXPECT_EQ(PrintVec(std::vector<ir::QuantizationParameter>{{0.5f, 3}, {1.0f, -2}}, ','),
            "[QParam{0.5,3},QParam{1,-2}]");
  EXPECT_EQ(PrintVec(std::vector<ir::QuantizationParameter>{{1e-05f, 0}}, ','), "[QParam{1e-05,0}]");
  EXPECT_EQ(PrintVec(std::vector<ir::QuantizationParameter>{}, ','), "[]");

  // The printed range ends at the start plus the shape's last number, 100 + 64 = 164, and not at
  // the start plus size, which is printed separately as 7. The second flag is true here and leaves
  // no trace in the text.
  IoArea area{false, true, 2, 100, 7, ir::Shape{{1, 4, 4, 4}, 4, 64}, {{0.5f, 3}}};
  std::ostringstream os;
  os << area;
  EXPECT_EQ(os.str(), "{int=0, idx=2, [100 - 164], size=7, qtz_info=[QParam{0.5,3}]}");
}

TEST(IoAreaText, SubGraphIoArea) {
  std::ostringstream empty;
  empty << SubGraphIoArea{};
  EXPECT_EQ(empty.str(),
            "SubGraphIoArea{\n\tinputs=[]\n\toutputs=[]\n\toffset=[]\n\toutput_offset=[]\n}\n");
  SubGraphIoArea area;
  area.inputs.push_back(IoArea{true, false, 0, 0, 4, ir::Shape{{4}, 1, 4}, {}});
  area.offset["x"] = 0;
  std::ostringstream os;
  os << area;
  EXPECT_EQ(os.str(),
            "SubGraphIoArea{\n\tinputs=[{int=1, idx=0, [0 - 4], size=4, qtz_info=[]}]\n\toutputs=[]\n"
            "\toffset=[{x, 0}]\n\toutput_offset=[]\n}\n");
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Renders I/O areas as bracketed text for reading. The printers nest: a subgraph area prints its
 * lists through PrintVec, which prints each area with the IoArea operator, which in turn prints
 * its quantization parameters through the other PrintVec.
 */
#include "artefact/io_area.h"

#include <sstream>

namespace ruvo::compile {
namespace {

// The callback writes straight to the stream, so items need no string of their own; an empty list
// gives "[]".
template <typename T, typename PrintOne>
std::string PrintList(const std::vector<T>& items, char separator, PrintOne print_one) {
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) os << separator;
    print_one(os, items[i]);
  }
  os << "]";
  return os.str();
}

}  // namespace

std::string PrintMap(const std::map<std::string, int32_t>& map, char separator) {
  std::string text = "[";
  bool first = true;
  // The map iterates in key order, so equal maps print alike: b = 2 and a = 1 give "[{a, 1},{b,
  // 2}]" with a comma separator.
  for (const auto& [key, value] : map) {
    if (!first) text += separator;
    first = false;
    text += "{" + key + ", " + std::to_string(value) + "}";
  }
  return text + "]";
}

std::string PrintVec(const std::vector<ir::QuantizationParameter>& params, char separator) {
  return PrintList(params, separator, [](std::ostream& os, const ir::QuantizationParameter& p) {
    os << "QParam{" << p.scale << "," << p.zero_point << "}";
  });
}

std::string PrintVec(const std::vector<IoArea>& areas, char separator) {
  return PrintList(areas, separator, [](std::ostream& os, const IoArea& a) { os << a; });
}

std::ostream& operator<<(std::ostream& os, const IoArea& area) {
  // Widening before the addition avoids 32-bit overflow. The end is exclusive and uses shape.size,
  // not the size field printed after it: offset 16 and shape.size 64 give "[16 - 80]".
  const int64_t end = int64_t{area.offset} + area.shape.size;
  return os << "{int=" << (area.internal ? 1 : 0) << ", idx=" << area.idx << ", [" << area.offset
            << " - " << end << "]" << ", size=" << area.size
            << ", qtz_info=" << PrintVec(area.qtz_info, ',') << "}";
}

std::ostream& operator<<(std::ostream& os, const SubGraphIoArea& area) {
  os << "SubGraphIoArea{\n"
     << "\tinputs=" << PrintVec(area.inputs, ',') << "\n"
     << "\toutputs=" << PrintVec(area.outputs, ',') << "\n"
     << "\toffset=" << PrintMap(area.offset, ',') << "\n"
     << "\toutput_offset=" << PrintMap(area.output_offset, ',') << "\n"
     << "}\n";
  return os << std::flush;
}

}  // namespace ruvo::compile

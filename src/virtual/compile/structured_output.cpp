/*
 * Formats a slice as one line of text: the slice printer goes through PrintVec, which calls the
 * Output printer for each item.
 */
#include "virtual/compile/structured_output.h"

#include <sstream>

namespace ruvo::compile {

std::ostream& operator<<(std::ostream& os, const Output& o) {
  return os << "Output{dep=" << o.dep << "}";
}

std::ostream& operator<<(std::ostream& os, const StructuredOutput& s) {
  return os << "StructuredOutput{outs=" << PrintVec(s.outs, ',') << ", oh=" << s.oh
            << ", ow=" << s.ow << "}";
}

std::string PrintVec(const std::vector<Output>& items, char separator) {
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // Written before all but the first item, so an empty vector gives "[]".
    if (i != 0) os << separator;
    os << items[i];
  }
  os << "]";
  return os.str();
}

}  // namespace ruvo::compile

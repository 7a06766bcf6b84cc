/*
 * Formats a dependency record as text.
 */
#include "ir/data_deps.h"

#include "ir/relations.h"

namespace ruvo::compile {

std::ostream& operator<<(std::ostream& os, const Dependencies& d) {
  // Looked up before any output, so a record without an operator throws with os untouched.
  const std::string name = d.op.Visit(GetTensor{}).id;
  return os << "Dependencies{" << name << ", itile=" << d.itile << ", otile=" << d.otile << "}";
}

}  // namespace ruvo::compile

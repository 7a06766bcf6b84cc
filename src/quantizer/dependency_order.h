#pragma once
// Puts a node list into producer-before-consumer order, which the
// interpreter needs since it runs nodes in list order.

#include <vector>

#include "ir/ir.h"

namespace ruvo::quantizer {

// Stable: a node moves only behind the producers it reads, otherwise nodes
// keep their relative order; ids are unchanged. Inputs no node produces
// impose nothing. Fatal when the nodes read each other in a cycle.
std::vector<ir::InternalOperator> SortInDependencyOrder(
    const std::vector<ir::InternalOperator>& nodes);

}  // namespace ruvo::quantizer

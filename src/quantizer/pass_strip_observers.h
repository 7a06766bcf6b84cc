#pragma once
// Removes the observer nodes that calibration needed and makes every
// consumer read the observed tensor again, giving back the float graph as it
// was before observers were inserted.

#include "ir/ir.h"

namespace ruvo::quantizer {

// Fatal unless the module holds exactly one function, and on a node kind the
// float quantizer does not know (an empty node included).
ir::InternalModule PassStripObservers(const ir::InternalModule& mod);

}  // namespace ruvo::quantizer

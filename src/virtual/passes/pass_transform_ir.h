#pragma once
// Conversion between the host's module (external union) and the module the
// passes work on (internal union). Both are pure re-tagging copies: node
// order, records and the quantisation map come back unchanged.

#include "ir/graph.h"

namespace ruvo::compile {

// Every external node has an internal form; the fresh-id counters start at 0.
ir::InternalModule passTransformToInternalIr(const ir::Module& mod);

// An internal error "Cannot CastToExternal IR operation: " + the record's type name for
// ActRegular, ActResidual, the observers and the empty node.
ir::Module passTransformToExternalIr(const ir::InternalModule& mod);

}  // namespace ruvo::compile

#pragma once
// The quantizer gives every reader of a convolution without activation its
// own requantization chain, so the convolution comes out of the ActRegular
// merge read by several ActRegulars that compute the same bytes. One act
// layer with several readers is what the accelerator road schedules and cuts;
// one accumulator read by several act layers is not.

#include "ir/graph.h"

namespace ruvo::compile {

// Every function: of the ActRegulars that read one tensor with equal bias,
// scales, zero points and activation, the first in node order stays (the
// first that the output node lists, when one is listed) and the others'
// readers read it instead. Two that both are model outputs stay apart, so
// every output keeps its name. Afterwards every function is sorted
// topologically, which leaves out the nodes nobody reads.
ir::InternalModule passShareEqualActRegulars(const ir::InternalModule& mod);

}  // namespace ruvo::compile

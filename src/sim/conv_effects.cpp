// Convolution and depthwise arithmetic.

#include <stdexcept>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

void Simulator::ExecuteConv(const vyn::Unit&, const vyn::Convolution&, const debug::Location&,
                            bool) {
  throw std::logic_error("not built");
}

void Simulator::ExecuteConv(const vyn::Unit&, const vyn::olvet1::Convolution&,
                            const debug::Location&, bool) {
  throw std::logic_error("not built");
}

template <class Set>
void Simulator::Execute(const vyn::Unit&, const vyn::BasicDepthwiseConv<Set>&,
                        const debug::Location&) {
  throw std::logic_error("not built");
}

template void Simulator::Execute(const vyn::Unit&, const vyn::BasicDepthwiseConv<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicDepthwiseConv<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);

}  // namespace ruvo::sim::detail

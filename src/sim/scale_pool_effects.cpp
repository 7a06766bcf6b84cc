// Scale (upsampling) and max-pool runs of the act unit.

#include <stdexcept>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

template <class Set>
void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunScale<Set>&, const debug::Location&) {
  throw std::logic_error("not built");
}

template <class Set>
void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunMaxPool<Set>&,
                        const debug::Location&) {
  throw std::logic_error("not built");
}

template void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunScale<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicRunScale<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunMaxPool<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicRunMaxPool<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);

}  // namespace ruvo::sim::detail

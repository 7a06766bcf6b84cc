// Act unit: the four setups and the pipeline.

#include <stdexcept>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

template <class Set>
void Simulator::Execute(const vyn::Unit&, const vyn::BasicBiasAddSetup<Set>&,
                        const debug::Location&) {
  throw std::logic_error("not built");
}

void Simulator::Execute(const vyn::Unit&, const vyn::ActivationSetup&, const debug::Location&) {
  throw std::logic_error("not built");
}

void Simulator::Execute(const vyn::Unit&, const vyn::olvet1::ActivationSetup&,
                        const debug::Location&) {
  throw std::logic_error("not built");
}

void Simulator::Execute(const vyn::Unit&, const vyn::RequantizeSetup&, const debug::Location&) {
  throw std::logic_error("not built");
}

void Simulator::Execute(const vyn::Unit&, const vyn::olvet1::RequantizeSetup&,
                        const debug::Location&) {
  throw std::logic_error("not built");
}

template <class Set>
void Simulator::Execute(const vyn::Unit&, const vyn::BasicScaleSetup<Set>&,
                        const debug::Location&) {
  throw std::logic_error("not built");
}

template <class Set>
void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunPipeline<Set>&,
                        const debug::Location&) {
  throw std::logic_error("not built");
}

template void Simulator::Execute(const vyn::Unit&, const vyn::BasicBiasAddSetup<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicBiasAddSetup<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicScaleSetup<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicScaleSetup<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunPipeline<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicRunPipeline<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);

}  // namespace ruvo::sim::detail

/*
 * Gives the accelerator's module kinds their printed names and instantiates the tracer for them.
 * KindName feeds node names and unit labels alike, and thereby the order in which Dump numbers the
 * units.
 */
#include "trace/performance_tracer_sim.h"

#include "trace/performance_tracer_impl.h"

namespace ruvo::trace {
namespace {

using vyn::Mod;

const char* KindName(Mod module) {
  switch (module) {
    case Mod::Convolution: return "Convolution";
    case Mod::DepthwiseConv: return "DepthwiseConv";
    case Mod::Act: return "Act";
    case Mod::StoreTile: return "StoreTile";
    case Mod::LoadTile: return "LoadTile";
    case Mod::LoadWeight: return "LoadWeight";
  }
  // Reached for a value outside the enumerators, which then prints under the fallback names.
  return nullptr;
}

}  // namespace

std::string TraceNaming<Mod>::ModuleName(Mod module) {
  return ModuleText(KindName(module));
}

std::string TraceNaming<Mod>::UnitLabel(const vyn::Unit& unit) {
  return UnitText(KindName(unit.type), unit.index);
}

template class performance_tracer<sim::SimRecord, vyn::Unit, Mod>;

}  // namespace ruvo::trace

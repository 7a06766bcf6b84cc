#pragma once
// The IP tracer: instruction records of either set on the accelerator's
// units. Nothing in the library uses it; it is there for diagnostics.

#include "trace/performance_tracer.h"
#include "vyn/sim_instruction.h"
#include "vyn/ip-api/units.h"

namespace ruvo::trace {

template <>
struct TraceNaming<vyn::Mod> {
  // "Mod::Convolution" ... "Mod::LoadWeight"; "Mod::???" for any other kind.
  static std::string ModuleName(vyn::Mod module);
  // "Convolution<3>"; "Unknown<" for any other kind.
  static std::string UnitLabel(const vyn::Unit& unit);
};

extern template class performance_tracer<sim::SimRecord, vyn::Unit, vyn::Mod>;

using SimPerformanceTracer = performance_tracer<sim::SimRecord, vyn::Unit, vyn::Mod>;

}  // namespace ruvo::trace

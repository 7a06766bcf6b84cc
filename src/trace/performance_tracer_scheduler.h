#pragma once
// The compile tracer: virtual instructions on the compiler's units, as the
// schedule page records them.

#include "trace/performance_tracer.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/unit.h"

namespace ruvo::trace {

template <>
struct TraceNaming<compile::Module> {
  // "Mod::LoadWeight" ... "Mod::Act"; "Mod::???" for any other kind.
  static std::string ModuleName(compile::Module module);
  // "Convolution<3>"; "Unknown<" for any other kind.
  static std::string UnitLabel(const compile::Unit& unit);
};

extern template class performance_tracer<compile::instructions::InstrId, compile::Unit,
                                         compile::Module>;

using SchedulePerformanceTracer =
    performance_tracer<compile::instructions::InstrId, compile::Unit, compile::Module>;

}  // namespace ruvo::trace

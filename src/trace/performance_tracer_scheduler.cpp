/*
 * Gives the compiler's module kinds their printed names and instantiates the tracer for them. Node
 * names and unit labels both come from KindName, and Dump sorts modules by those names, so
 * renaming a kind can also renumber the CPUs.
 */
#include "trace/performance_tracer_scheduler.h"

#include "trace/performance_tracer_impl.h"

namespace ruvo::trace {
namespace {

using compile::Module;

const char* KindName(Module module) {
  switch (module) {
    case Module::LOAD_WEIGHT: return "LoadWeight";
    case Module::LOAD_TILE: return "LoadTile";
    case Module::STORE_TILE: return "StoreTile";
    case Module::CONVOLUTION: return "Convolution";
    case Module::DW_CONVOLUTION: return "DepthwiseConv";
    case Module::ACT: return "Act";
    case Module::MERGE_SUB_TILES: break;  // runs on no unit
  }
  return nullptr;
}

}  // namespace

std::string TraceNaming<Module>::ModuleName(Module module) {
  return ModuleText(KindName(module));
}

std::string TraceNaming<Module>::UnitLabel(const compile::Unit& unit) {
  return UnitText(KindName(unit.type), unit.id);
}

template class performance_tracer<compile::instructions::InstrId, compile::Unit, Module>;

}  // namespace ruvo::trace

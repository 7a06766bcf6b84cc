#pragma once
// A lowered instruction with the semaphores it waits on before it starts
// (decs) and signals when it ends (incs). A key names the memory, the
// instruction's own unit, the peer unit and the kind of dependency; every
// key of the unit's template is present, true where the semaphore is used.

#include <map>
#include <tuple>

#include "virtual/code/lowered_instructions.h"
#include "virtual/code/unit.h"
#include "vyn/ip-api/units.h"

namespace ruvo::compile::sync {

using DepType = vyn::DepType;
using SemaKey = std::tuple<vyn::Mem, Unit, Unit, DepType>;

struct SyncFlags {
  std::map<SemaKey, bool> incs;
  std::map<SemaKey, bool> decs;
};

struct SyncInstruction {
  instructions::LoweredInstruction instruction;
  SyncFlags flags;
};

}  // namespace ruvo::compile::sync

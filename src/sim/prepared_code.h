#pragma once
// An instruction with the semaphores it waits on and those it signals picked
// out of its flag lists. The lists name every semaphore of the unit's
// neighbours with a flag; picking the set ones once per artefact spares each
// start a walk over all of them.

#include <map>
#include <vector>

#include "vyn/sim_instruction.h"

namespace ruvo::sim {
struct Function;
}  // namespace ruvo::sim

namespace ruvo::sim::detail {

// Refers to the instruction it was made from, which must outlive it.
struct PreparedInstruction {
  const SimRecord& instruction;
  const debug::Location& location;
  std::vector<vyn::Sema> waits;    // set decs, vyn semaphores
  std::vector<vyn::Sema> signals;  // set incs
};

// One subgraph's instruction lists, in program order per unit.
using UnitCode = std::map<vyn::Unit, std::vector<SimInstruction>>;
using PreparedCode = std::map<vyn::Unit, std::vector<PreparedInstruction>>;

// A function's subgraphs in order.
using PreparedFunction = std::vector<PreparedCode>;

PreparedInstruction Prepare(const SimInstruction& instruction);
PreparedCode Prepare(const UnitCode& code);
PreparedFunction Prepare(const Function& function);

}  // namespace ruvo::sim::detail

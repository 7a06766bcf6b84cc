/*
 * Picks the set semaphores out of instruction flag lists. The overloads nest: a function is
 * prepared subgraph by subgraph, a subgraph unit by unit and a list instruction by instruction,
 * keeping the order. Results refer back into the source lists, so those must neither move nor be
 * destroyed while the results are in use.
 */
#include "sim/prepared_code.h"

#include <variant>

#include "artefact/sim_function.h"

namespace ruvo::sim::detail {

namespace {

vyn::Sema TableKey(const vyn::Sema& sema) { return sema; }
// Translated so that both instruction sets use one semaphore key type.
vyn::Sema TableKey(const vyn::olvet1::Sema& sema) { return Translate(sema); }

template <class SemaMap>
std::vector<vyn::Sema> SetFlags(const SemaMap& flags) {
  std::vector<vyn::Sema> set;
  for (const auto& [sema, flag] : flags) {
    if (flag) set.push_back(TableKey(sema));
  }
  return set;
}

}  // namespace

PreparedInstruction Prepare(const SimInstruction& instruction) {
  return std::visit(
      [&](const auto& r) {
        return PreparedInstruction{instruction.instruction, instruction.location, SetFlags(r.decs),
                                   SetFlags(r.incs)};
      },
      instruction.instruction);
}

PreparedCode Prepare(const UnitCode& code) {
  PreparedCode prepared;
  for (const auto& [unit, list] : code) {
    auto& out = prepared[unit];
    out.reserve(list.size());
    for (const SimInstruction& instruction : list) out.push_back(Prepare(instruction));
  }
  return prepared;
}

PreparedFunction Prepare(const Function& function) {
  PreparedFunction prepared;
  prepared.reserve(function.subfunctions.size());
  for (const auto& sub : function.subfunctions) prepared.push_back(Prepare(sub.code));
  return prepared;
}

}  // namespace ruvo::sim::detail

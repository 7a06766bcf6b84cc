/*
 * Walks the code once in program order and links each instruction's sources to their writers
 * before it registers the instruction's own destinations.
 */
#include "virtual/code/def_use_graph.h"

#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"

namespace ruvo::compile {

DefUseGraph::DefUseGraph(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  for (const instructions::InstrId id : code) {
    const auto& instruction = code(id);
    for (const auto& source : instructions::GetSources(instruction)) {
      consumers[source].push_back(id);
      // An instruction reading a buffer that only it writes throws here, as its destinations are
      // registered after this loop.
      const instructions::InstrId writer = producer.at(source);
      uses.emplace(writer, id);
      defs.emplace(id, writer);
    }
    for (const auto& destination : instructions::GetDestinations(instruction)) {
      const bool ok = producer.emplace(destination, id).second;
      RUVO_CHECK(ok) << "more than one producer for " << destination;
    }
  }
}

}  // namespace ruvo::compile

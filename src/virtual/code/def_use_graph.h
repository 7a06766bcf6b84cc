#pragma once
// The data flow of one piece of virtual code, built in one pass and never
// updated: per buffer its one producer and its readers in program order, per
// instruction those it reads from (defs) and those that read it (uses).
// Buffers are as the union forms of GetSources and GetDestinations report
// them, so null operands and accumulators passed over the interconnect make
// no edges.

#include <map>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile {

struct DefUseGraph {
  // Every buffer must be written before it is read. A read of a buffer with
  // no producer so far throws std::out_of_range; a second producer of a
  // buffer is an internal error: "more than one producer for " + the buffer.
  explicit DefUseGraph(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

  std::map<buffer::XBuf, instructions::InstrId> producer;
  // A reader that names a buffer twice is listed twice.
  std::map<buffer::XBuf, std::vector<instructions::InstrId>> consumers;
  // (producer, consumer), one per source of each consumer, in program order.
  std::multimap<instructions::InstrId, instructions::InstrId> uses;
  // (consumer, producer), the same pairs reversed, in source order.
  std::multimap<instructions::InstrId, instructions::InstrId> defs;
};

}  // namespace ruvo::compile

#pragma once
// The part of a solution that concerns one piece of partitioned code, and
// the joining of optimised pieces back into one partition. Placeholder loads
// and stores, which exist only inside pieces, get units and places in a
// slice and vanish again on merging.
//
// No ids are drawn: the shared instruction-id and interconnect-group id
// generators are only passed on.

#include <set>
#include <vector>

#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {

class Partition;

namespace partitioning {

using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;

// A DummyLoad or DummyStore of either buffer kind; an id the code does not
// hold throws std::out_of_range.
bool isPartitionDummyInstruction(const Code& code, instructions::InstrId id);

// The slice of solution for a piece built from its code: placeholder loads,
// then the piece's own loads and stores, then placeholder stores in
// load_store_order; the placeholder stores also end compute_order. Banks and
// instances follow the buffers the piece writes. fixed_bank_assignment,
// conflicts and waiting times stay empty. A super-convolution group in
// compute_order throws std::bad_variant_access; a super convolution whose
// first convolution is unknown throws std::out_of_range.
Solution Partition(const Solution& solution, const schedule::Partition& piece);

// The union of two piece solutions: where both hold a key, first wins;
// orders are first's, then second's; placeholders leave compute_order and
// non_conv_unit_of (not load_store_order). Solutions that do not share the
// group id generator are an internal error.
Solution Merge(const Solution& first, const Solution& second,
               const std::set<instructions::InstrId>& placeholders);

// The instructions of every code but the placeholders, in order, sharing
// the first code's id generator. An empty list throws std::invalid_argument.
Code Merge(const std::vector<const Code*>& codes);

// One partition of the pieces' codes and solutions, with piece 0's name,
// settings, tables and random state. An empty list throws
// std::invalid_argument, leaving the caller's partition to it.
schedule::Partition Merge(const std::vector<schedule::Partition>& pieces);

}  // namespace partitioning
}  // namespace ruvo::compile::schedule

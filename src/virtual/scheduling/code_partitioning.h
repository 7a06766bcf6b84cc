#pragma once
// Cuts a scheduled partition into pieces of consecutive schedule time, so
// that the pieces can be optimised in parallel and merged back. A piece
// keeps whole super-convolution groups and interconnect groups and holds the
// loads its instructions need; placeholder loads and stores stand for the
// buffers that cross its border.
//
// Placeholder ids come from the instruction-id generator that the code, its
// pieces and the merged code share, without a lock: pieces are made on one
// thread.

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/partition_merge.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/scheduling/span_table.h"

namespace ruvo::compile::schedule {

class Partition;
class Random;

namespace partitioning {

// A piece's code and the buffers that cross its border.
using Piece = std::tuple<Code, std::set<buffer::XBuf>>;
using Split = std::function<std::vector<std::set<instructions::InstrId>>()>;

// The sets of instructions that go together, by span end of the input's
// latest run: about a 1/n share each (at least 200) of the instructions
// other than weight, tile and fill loads, widened by whole super-convolution
// and interconnect groups and by the loads and other predecessors they need
// that no earlier piece holds. Whatever is left forms a last set. n below 1
// is an internal error.
std::vector<std::set<instructions::InstrId>> ScheduleSplit(const schedule::Partition& input,
                                                           unsigned int n);
// The same for a code, the spans of its latest run, its solution and its
// super-convolution tables.
std::vector<std::set<instructions::InstrId>> ScheduleSplit(
    const Code& code, const SpanTable& spans,
    const Solution& solution, const SuperConvTable& super_conv,
    const SuperConvGroupTable& super_conv_groups, const CompTraitsTable& comp_traits,
    unsigned int n);

// Fills out with the piece's instructions in program order, DummyLoads in
// front (descending buffer order) for the data and weight buffers it reads
// from outside, DummyStores behind (ascending) for those it writes for
// outside; accumulators crossing the border only enter the buffer set.
void CreatePartition(const Code& code, const std::set<instructions::InstrId>& piece, Piece& out);

// One piece per set that split returns (called once).
std::vector<Piece> CreatePartitions(const Code& code, Random& random, const Split& split);

// The pieces of ScheduleSplit (input, n) as partitions with input's settings
// and tables, a copy of its random state, their slice of its solution (the
// border buffers fixed to their banks) and their number as index. Writes a
// listing of each piece, name + "_partition" + k + ".code" in the current
// directory (the name made safe for a file name; a file that cannot be
// written is skipped). An interconnect group split between pieces, or
// slices that do not add up to the input's solution, are internal errors.
std::vector<schedule::Partition> CreatePartitions(const schedule::Partition& input, Random& random,
                                                  int n, const std::string& name);

}  // namespace partitioning
}  // namespace ruvo::compile::schedule

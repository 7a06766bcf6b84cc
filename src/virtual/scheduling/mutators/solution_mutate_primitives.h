#pragma once
// The edits the mutators and the optimiser's first moves share: queries on
// instructions and their spans of the last replay, the test whether a super
// convolution may change, random picks, moves of instructions and super
// convolutions between units, compute-order edits and re-spreading. Nothing
// here replays; random draws come from the partition's source in the order
// each function states, so one state gives one sequence of edits.
//
// Missing map entries throw std::out_of_range; callers never provoke them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::schedule {

class Partition;
class Random;

// Convolution, depthwise convolution, ActRegular or ActResidual.
bool IsConvOrAct(const Partition& partition, instructions::InstrId id);
// The super convolution of one of its convolutions or acts; 0 for an
// instruction of none.
SuperConvId SuperConvOf(const Partition& partition, instructions::InstrId id);

// Smallest start to largest end of the last replay; [0, 0] for no ids.
Span InstructionsSpan(const Partition& partition, const std::vector<instructions::InstrId>& ids);
// The longest span; 0 for no ids.
int32_t MaxSpanDuration(const Partition& partition, const std::vector<instructions::InstrId>& ids);

struct ConvsAndLoads {
  std::vector<instructions::InstrId> convs;
  std::vector<instructions::InstrId> loads;  // weight, tile and fill loads
  int64_t smallest;  // shortest convolution span; INT64_MAX without convolutions
};
ConvsAndLoads GetConvsLoadsSmallestSpan(const Partition& partition,
                                        const std::vector<instructions::InstrId>& ids);

struct WeightDataBuffers {
  std::set<buffer::XBuf> weights;  // read by the convolutions or loaded
  std::set<buffer::XBuf> datas;    // read by the convolutions
};
WeightDataBuffers GetWeightDataBuffers(const Partition& partition,
                                       const std::vector<instructions::InstrId>& convs,
                                       const std::vector<instructions::InstrId>& loads);

// 1 for a super convolution not spread.
int32_t SuperConvCrtSpread(const Solution& solution, SuperConvId sc);
// False while a convolution shares data or weights in a group, and with
// wide_kernel while the super convolution runs in wide-kernel mode.
bool SuperConvOkToMutate(const Partition& partition, const Solution& solution, SuperConvId sc,
                         bool wide_kernel);

// An index below n, geometric with mean n / 5 - 1 so that the first fifth
// is favoured; 0 for n up to 5. One engine output per draw.
int32_t GeometricIndex(Random& random, int32_t n);
// One of the instructions that waited inside the window in the current
// solution's replay, by GeometricIndex; 0 when none waited.
instructions::InstrId RandMostWaitingInstr(Partition& partition, const Span& window,
                                           const std::set<instructions::InstrId>& excluded);
// One of the listed instances whose buffer may change bank, by
// GeometricIndex; nothing, without a draw, when none may.
std::optional<BufInstance> PickConflictingInstance(Random& random, const Solution& solution,
                                                   std::vector<BufInstance> instances);
// A unit of the list other than current, unless the list holds one unit.
// An empty list throws std::out_of_range.
Unit NextUnit(Random& random, const std::vector<Unit>& units, const Unit& current);

bool MoveInstr(Solution& solution, instructions::InstrId id, const Unit& unit);
// Any instruction but a convolution, to a random unit of its kind; true
// even when the unit stays.
bool MoveInstrToRandUnit(Partition& partition, Solution& solution, instructions::InstrId id);
// The super convolution to the unit, its acts to the act unit serving it,
// then re-spread; on a false re-spread the unit changes stay.
bool MoveSuperConv(Partition& partition, Solution& solution, SuperConvId sc, const Unit& unit,
                   int32_t spread, bool assign);
// The units a super convolution of convs convolutions on unit index unit
// would be spread over, with chain units per reduction chain and per_act
// convolution units per act unit; 1 or less means no spread. Either count
// below 1 gives 1.
int32_t SpreadCount(int32_t convs, int32_t unit, int32_t chain, int32_t per_act);
// SpreadCount of the super convolution placed on the unit with index unit;
// 1 without an interconnect mode.
int32_t AdmissibleSpread(const Partition& partition, SuperConvId sc, int32_t unit);

// The units already drawn for the super convolution of each instruction.
using TriedUnits = std::map<instructions::InstrId, std::set<Unit>>;

// The units a super convolution may go to with its current spread, and that
// spread; a super convolution not spread may go to any unit. A spread one
// keeps its place in its reduction chain; with avoid_tried it instead keeps
// to the units not yet tried for the instruction (whose entry it makes)
// from which its current spread is the admissible one. The two flags go
// together: tries are avoided exactly where they are recorded. No form reads
// excluded; it is the caller's list of instructions not to pick.
template <bool avoid_tried, bool record_tried>
std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread(
    const Partition& partition, const Solution& solution, instructions::InstrId id,
    const std::set<instructions::InstrId>& excluded, TriedUnits& tried);
// PossibleUnitsAndSpread<false, false> of a super convolution.
std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread(const Partition& partition,
                                                              const Solution& solution,
                                                              SuperConvId sc);
// The super convolution of a convolution or act to another random unit of
// PossibleUnitsAndSpread; false, unchanged, when it is frozen, has no
// possible unit or the draw keeps its unit. With record_tried the drawn unit
// is recorded as tried for the instruction, whether it moved or not.
template <bool avoid_tried, bool record_tried>
bool MoveSuperConvOfToRandUnit(Partition& partition, Solution& solution, instructions::InstrId id,
                               const std::set<instructions::InstrId>& excluded,
                               TriedUnits& tried);
// The <false, false> form with nothing excluded or tried.
bool MoveSuperConvOfToRandUnit(Partition& partition, Solution& solution, instructions::InstrId id);
// Clears the spread and spreads again over spread units; false only when
// assign is set and the banks do not suffice. Both steps change the
// partition's buffer ledger.
bool RespreadSuperConv(Partition& partition, Solution& solution, SuperConvId sc, int32_t spread,
                       bool assign);

// The convolutions of a super convolution stand together in the compute
// order, directly followed by its acts; erasing returns where they stood.
// An order that breaks this (a stored solution can) throws
// std::logic_error with the failed check.
size_t EraseSuperConvFromComputeOrder(Solution& solution, SuperConvId sc);
void InsertSuperConvToComputeOrder(const Partition& partition, Solution& solution, SuperConvId sc,
                                   size_t where);

// A copy of the solution with the convolutions of a most waiting
// instruction's super convolution shuffled (rotate false) or one of them
// moved (rotate true), re-spread with banks; nothing when the instruction
// is no convolution, its super convolution cannot change, or the re-spread
// fails.
template <bool rotate>
std::optional<Solution> ChangeSuperConvInstructionOrder(Partition& partition,
                                                        const Solution& solution);

// Where a super convolution could run side by side: the last unit of a run
// of free convolution units long enough for all its convolutions, and that
// unit's place in its reduction chain (1 without interconnect modes).
struct SpreadChoice {
  SuperConvId sc = 0;
  int32_t unit_index = 0;
  int32_t chain_position = 0;

  bool operator==(const SpreadChoice&) const = default;
};
// Read off the partition's last replay. best_only keeps the best choice of
// each super convolution, in id order; otherwise all, best first.
std::vector<SpreadChoice> ExtendSpreadChoices(const Partition& partition, bool best_only);

}  // namespace ruvo::compile::schedule

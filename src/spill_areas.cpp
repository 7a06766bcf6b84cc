/*
 * Places the spill slots of a program one after another from a base address, in code order, and
 * records each slot's offset under its destination buffer. A separate function derives an offset
 * from a graph, as the size of its first variable plus that of its single output. Both compute in
 * 64 bits and throw before a result would pass the 32-bit limit.
 */
#include "spill_areas.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

constexpr int64_t kMaxAddress = std::numeric_limits<int32_t>::max();

}  // namespace

SpillAreas AllocateSpillAreas(int32_t base, const vyn::Arch& arch,
                              const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  SpillAreas areas;
  // 64 bits: channels x h x w of one slot alone can pass 32 bits.
  int64_t offset = base;
  for (auto it = code.begin(); it != code.end(); ++it) {
    const auto* spill = std::get_if<instructions::SpillTile>(&code(*it));
    if (spill == nullptr) continue;
    // From offset 100, a 4 x 8 slot with 16 channels takes 512 bytes and ends at 612, where the
    // next one starts.
    const int64_t end = offset + int64_t{arch.channels} * spill->h * spill->w;
    if (end > kMaxAddress) {
      throw std::overflow_error("Spill slot of " + to_string(spill->id) + " ends beyond " +
                                std::to_string(kMaxAddress));
    }
    areas.offsets.emplace(spill->dest_buf, static_cast<int32_t>(offset));
    offset = end;
  }
  areas.spill_size = static_cast<int32_t>(offset - base);
  return areas;
}

// Requires the graph to begin with a variable and end with an output node.
int32_t GetSpillAreaOffset(const ir::InternalGraph& graph) {
  const ir::Var* var = graph.operators.empty() ? nullptr : graph.operators.front().get<ir::Var>();
  if (var == nullptr) throw std::invalid_argument("Check failed: var != nullptr ");
  const auto* out = graph.operators.back().get<ir::OutputNode>();
  if (out == nullptr) throw std::invalid_argument("Check failed: out != nullptr ");
  if (out->outputs.size() != 1) {
    throw std::invalid_argument("Check failed: out->outputs.size() == 1 ");
  }
  const int64_t sum = int64_t{var->output.shape.size} + out->outputs[0].shape.size;
  if (sum > kMaxAddress) throw std::overflow_error("Spill area offset beyond 32 bits");
  return static_cast<int32_t>(sum);
}

}  // namespace ruvo::compile

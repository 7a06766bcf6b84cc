/*
 * Converts spill placements, counted in steps of one channel group, into external addresses from a
 * given base, and measures the area they span. A separate helper adds up the sizes of a graph's
 * input and its single output. Both calculate in 64 bits and throw before a result is narrowed
 * beyond 32.
 */
#include "backend/spill_areas.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

constexpr int64_t kMaxAddress = std::numeric_limits<int32_t>::max();

}  // namespace

SpillAreas AllocateSpillAreas(int32_t base, const vyn::Arch& arch,
                              const std::map<buffer::XBuf, PhysicalBuffer>& placement) {
  SpillAreas areas;
  int64_t end_of_all = base;
  for (const auto& [buf, where] : placement) {
    const auto* spill = std::get_if<buffer::Buffer<buffer::SPILL>>(&buf);
    if (spill == nullptr) continue;
    if (where.memory != Memory::DDR_DATA_M) {
      std::ostringstream what;
      what << "Spill buffer " << *spill << " is placed outside external memory";
      throw std::logic_error(what.str());
    }
    // 64 bits: channels x offset alone can pass 32 bits.
    const int64_t start = base + int64_t{arch.channels} * where.offset;
    // The end is exclusive. Base 1000, 16 channels, offset 10 and size 4 give 1160 to 1224.
    const int64_t end = start + int64_t{arch.channels} * where.size;
    if (end > kMaxAddress) {
      std::ostringstream what;
      what << "Spill slot of " << *spill << " ends beyond " << kMaxAddress;
      throw std::overflow_error(what.str());
    }
    areas.offsets.emplace(*spill, static_cast<int32_t>(start));
    // The map is ordered by buffer, not by address, so the furthest end needs a running maximum.
    end_of_all = std::max(end_of_all, end);
  }
  // Gaps between slots count; without spills the size is 0.
  areas.spill_size = static_cast<int32_t>(end_of_all - base);
  return areas;
}

int32_t GetSpillAreaOffset(const ir::InternalGraph& graph) {
  // An empty graph fails the same check as one that does not start with a Var, so back() below is
  // safe to call.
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

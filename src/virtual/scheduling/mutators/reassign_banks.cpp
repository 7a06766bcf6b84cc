/*
 * Takes a random stretch inside a random window, collects the convolutions and loads that waited
 * there, and asks the working copy for new banks, first for their weight buffers and then for
 * their data buffers. The outcome also changes the stored length for that window, so later calls
 * on the same object depend on earlier ones.
 */
#include "virtual/scheduling/mutators/reassign_banks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "ir/internal_check.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

constexpr int64_t kMaxWidth = std::numeric_limits<int32_t>::max();

// The product is capped while still a double, because converting an out-of-range double to an
// integer is undefined. Truncation makes 2000 * 1.01 become 2020, while 99 stays 99.
int32_t Scaled(int32_t width, double factor) {
  return static_cast<int32_t>(std::min<double>(std::trunc(width * factor), kMaxWidth));
}

}  // namespace

int32_t GrownWidth(int32_t width, int64_t window_duration) {
  return static_cast<int32_t>(std::min<int64_t>({Scaled(width, 1.01), window_duration, kMaxWidth}));
}

// The convolution length is capped before doubling so that a huge value cannot overflow. The floor
// can also raise the width: 2000 with a shortest convolution of 300 gives 1980, with 1500 it gives
// 3000.
int32_t ShrunkWidth(int32_t width, int64_t smallest_conv) {
  return static_cast<int32_t>(std::min<int64_t>(
      std::max<int64_t>(Scaled(width, 0.99), 2 * std::min(smallest_conv, kMaxWidth)), kMaxWidth));
}

ReassignBanks::ReassignBanks(Partition& partition, int32_t num_windows, std::vector<int32_t> widths,
                             bool no_side_grades)
    : WorkingCopyMutator(partition), widths_(std::move(widths)) {
  RUVO_CHECK_EQ(widths_.size(), static_cast<size_t>(num_windows));
  num_windows_ = num_windows;
  no_side_grades_ = no_side_grades;
}

std::optional<Solution> ReassignBanks::Next() {
  if (!TakePending()) return std::nullopt;
  Random& random = partition_->random();
  const int32_t i = random.NextInt(static_cast<int32_t>(windows_.size()));
  const Span& window = windows_.at(i);
  // An empty window has no offset to draw, and one beyond 32 bits no
  // offset the stretch arithmetic was made for.
  const int64_t length = window.end - window.start;
  if (length < 1 || length > kMaxWidth) return std::nullopt;
  const int64_t start = window.start + random.NextInt(static_cast<int32_t>(length));
  // A reference, so the updates below last until this window is drawn again.
  int32_t& width = widths_.at(i);
  const Span stretch(start, start + width);

  const auto waiting = current().waiting_instructions.MostWaiting(partition_->code(), stretch, {});
  const ConvsAndLoads found = GetConvsLoadsSmallestSpan(*partition_, waiting);
  if (found.convs.empty()) {
    width = GrownWidth(width, window.Duration());
    return std::nullopt;
  }
  const WeightDataBuffers buffers = GetWeightDataBuffers(*partition_, found.convs, found.loads);
  const vyn::Arch& arch = partition_->arch();
  // Data buffers are tried only after the weights succeeded. A failure can therefore leave the
  // weights already changed, and the working copy is not returned.
  const bool ok =
      working().AssignBanksForParallelBuffers(partition_->code(), partition_->buffer_ledger(),
                                              random, buffers.weights, arch.weight_mem_banks, false,
                                              0) &&
      working().AssignBanksForParallelBuffers(partition_->code(), partition_->buffer_ledger(),
                                              random, buffers.datas, arch.data_mem_banks, true, 0);
  if (!ok) {
    width = ShrunkWidth(width, found.smallest);
    return std::nullopt;
  }
  width = GrownWidth(width, window.Duration());
  return TakeWorking();
}

}  // namespace ruvo::compile::schedule

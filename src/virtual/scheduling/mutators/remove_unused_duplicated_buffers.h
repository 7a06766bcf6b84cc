#pragma once
// Drops one duplicate that no instruction read in the last replay, of a
// randomly chosen duplicated buffer: it costs memory and bank room for
// nothing. A buffer's own instance 0 always stays.

#include <optional>
#include <string>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

class RemoveUnusedDuplicatedBuffers : public WorkingCopyMutator {
 public:
  explicit RemoveUnusedDuplicatedBuffers(Partition& partition) : WorkingCopyMutator(partition) {}

  void Init(const Solution& solution) override;
  std::optional<Solution> Next() override;
  std::string Name() const override { return "RemoveUnusedDuplicatedBuffers"; }

 private:
  std::vector<buffer::XBuf> duplicated_buffers_;  // ascending
};

}  // namespace ruvo::compile::schedule

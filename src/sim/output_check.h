#pragma once
// Comparison of the act unit's output bytes with the reference tensor of the
// instruction's location, element by element, when the simulator holds
// reference data.

#include <cstdint>

#include "ir/location.h"

namespace ruvo::sim::detail {

class Machine;

class OutputCheck {
 public:
  // with_offsets adds the line naming the reference offsets to a mismatch report.
  OutputCheck(const Machine& s, const debug::Location& loc, bool signed_output, bool with_offsets);

  // Element (h, w, c) of the output tile, saturated. On a difference in an
  // existing channel: the report on standard error, then std::runtime_error
  // "Output mismatch found during execution". A tensor without reference
  // bytes or shape, or an index beyond them: std::out_of_range.
  void Check(uint32_t h, uint32_t w, uint32_t c, int64_t out);
  // Whether the simulator holds reference data to compare with.
  bool enabled() const { return enabled_; }

 private:
  const Machine& s_;
  const debug::Location& loc_;
  const bool signed_;
  const bool with_offsets_;
  const bool enabled_;
  int64_t compared_ = 0;
};

}  // namespace ruvo::sim::detail

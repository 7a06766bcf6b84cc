#pragma once
// Runs cases each in a process of its own (this executable's `case`
// command) under a time limit, a few at once, so that an abort or a hang is
// a finding and not the end of the run; then prints the counts per outcome,
// the refusal messages and one reproducer per distinct failure.

#include <cstdint>
#include <string>
#include <vector>

namespace ruvo::differential {

struct RunPlan {
  // The seeds to run; when empty, seeds from 1 up until `minutes` have passed.
  std::vector<uint64_t> seeds;
  double minutes = 0;
  unsigned workers = 1;
  int timeout_seconds = 120;
  // Seeds of failure classes not mended yet: they are expected to fail, and
  // one that no longer does must leave this list.
  std::vector<uint64_t> known_failures;
  // When set, every case's outcome line (an equal case's names the digests
  // of its two artefacts) is written there, by seed.
  std::string outcomes_file;
};

// 0 when exactly the known failures ended other than EQUAL or REFUSED, else
// 1. `self` is the path of this executable.
int RunCases(const RunPlan& plan, const std::string& self);

}  // namespace ruvo::differential

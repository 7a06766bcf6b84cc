#pragma once
// One differential case: the seed's model, quantized on the seed's images,
// compiled for "InterpreterHw" and "Simulator" under the seed's options and
// run on two inputs; the output bytes compared, and for some seeds the
// artefact compiled again with another worker count.

#include <cstdint>
#include <string>

namespace ruvo::differential {

// The outcome words, in the order the summary lists them.
inline constexpr const char* kOutcomes[] = {"EQUAL",  "REFUSED", "INTERNAL", "DIFFER",
                                            "NONDETERMINISTIC", "ABORT", "TIMEOUT"};

struct CaseResult {
  std::string outcome;  // one of kOutcomes
  std::string detail;
  std::string Line() const { return detail.empty() ? outcome : outcome + " " + detail; }
};

// What replaces the seed's own case, to shrink a reproducer: the
// configuration without `target` and `compiler_workers`, the worker count,
// and the model as a recipe's text. Empty or 0: the seed's.
struct OptionOverrides {
  std::string arch;
  std::string config;
  unsigned workers = 0;
  std::string model;
};

// Runs in the current directory, where Slow compiles leave their listings.
CaseResult RunCase(uint64_t seed, const OptionOverrides& overrides = {});

// The model and the options of the seed, as text.
std::string ShowCase(uint64_t seed);

// The generated model in one line, for a list of reproducers.
std::string CaseSummary(uint64_t seed);

}  // namespace ruvo::differential

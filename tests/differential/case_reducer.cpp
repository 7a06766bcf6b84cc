/*
 * Shrinks one failing case to a smaller one that still fails alike. ReduceCase makes a scratch
 * directory and runs a Reducer, which first probes the starting state to learn the outcome to
 * preserve. Each round then tries simpler variants one at a time in a child process and adopts
 * those that fail the same way, until a round keeps nothing, the rounds run out or the time is
 * over. The result goes to stdout as C++ text, the progress to stderr.
 */
#include "differential/case_reducer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include "differential/child_case.h"
#include "differential/model_generator.h"
#include "differential/model_reduction.h"
#include "differential/option_generator.h"
#include "differential/option_reduction.h"
#include "differential/outcome_text.h"

namespace ruvo::differential {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds over all simplifications; a round that keeps none ends early.
constexpr int kRounds = 3;

struct State {
  std::string arch;
  std::string config;
  unsigned workers = 1;
  Recipe recipe;
};

// Messages count as the same failure when they normalise alike; a
// difference or a timeout only by its outcome.
bool SameFailure(const CaseResult& want, const CaseResult& got) {
  if (want.outcome != got.outcome) return false;
  if (want.outcome == "REFUSED" || want.outcome == "INTERNAL" || want.outcome == "ABORT") {
    return Normalise(want.detail) == Normalise(got.detail);
  }
  return true;
}

// A C++ string literal of a text of plain lines.
std::string Literal(const std::string& text) {
  std::string literal = "\"";
  // Each branch yields a std::string because the branches of a conditional need a common type. A
  // newline becomes a backslash and an n, and a quote gets a backslash before it, so the line x:
  // "1" is written as "x: \"1\"\n".
  for (const char c : text) literal += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  return literal + "\"";
}

class Reducer {
 public:
  Reducer(const ReducePlan& plan, const std::string& self, const std::filesystem::path& scratch)
      : plan_(plan), self_(self), scratch_(scratch),
        deadline_(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(plan.minutes * 60000))) {
    const GeneratedModel model = GenerateModel(plan.seed);
    const GeneratedOptions options = GenerateOptions(plan.seed, model);
    // An arch or config given in the plan replaces the generated one; the workers and the recipe
    // come from the seed in either case.
    state_ = {plan.start.arch.empty() ? options.arch : plan.start.arch,
              plan.start.config.empty() ? options.config : plan.start.config, options.workers, model.recipe};
    steps_at_start_ = state_.recipe.steps.size();
  }

  int Run() {
    want_ = Probe(state_);
    std::cerr << "seed " << plan_.seed << ": " << want_.Line() << std::endl;
    if (want_.outcome == "EQUAL") {
      std::cout << "seed " << plan_.seed << " ends EQUAL: nothing to reduce\n";
      return 1;
    }
    // The body is empty because Round does the work in the condition. Past the deadline Round
    // tries nothing and returns false, which ends the loop too.
    for (int round = 0; round < kRounds && Round(); ++round) {
    }
    Print();
    return 0;
  }

 private:
  // Tries the simplifications in order; after one is kept, those of the new
  // case from the same position on, as the earlier ones failed just now.
  bool Round() {
    bool changed = false;
    std::vector<State> candidates = Simpler(state_);
    // i moves on only after a rejected variant. With a, b, c where a is rejected and b kept, the
    // list is rebuilt and the search goes on at index 1. The deadline is checked between probes,
    // so it does not cut a running one short.
    for (size_t i = 0; i < candidates.size() && Clock::now() < deadline_;) {
      const CaseResult got = Probe(candidates[i]);
      if (!SameFailure(want_, got)) {
        ++i;
        continue;
      }
      state_ = candidates[i];
      last_ = got;
      changed = true;
      std::cerr << "  kept: " << state_.recipe.steps.size() << " steps, " << got.Line() << std::endl;
      candidates = Simpler(state_);
    }
    return changed;
  }

  // Each entry changes the config, the workers or the recipe and leaves the rest as it is. Workers
  // drop straight to 1, so 4 becomes 1 with no steps between.
  static std::vector<State> Simpler(const State& state) {
    std::vector<State> simpler;
    for (const std::string& config : SimplerConfigs(state.config)) simpler.push_back({state.arch, config, state.workers, state.recipe});
    if (state.workers != 1) simpler.push_back({state.arch, state.config, 1, state.recipe});
    for (const Recipe& recipe : SimplerRecipes(state.recipe)) simpler.push_back({state.arch, state.config, state.workers, recipe});
    return simpler;
  }

  CaseResult Probe(const State& state) {
    // The counter also names the scratch path, so no two probes of a run share one.
    ++probes_;
    return RunChild(self_,
                    {"case", std::to_string(plan_.seed), "--arch", state.arch, "--config", state.config, "--workers",
                     std::to_string(state.workers), "--model", RecipeText(state.recipe)},
                    (scratch_ / std::to_string(probes_)).string(), plan_.timeout_seconds);
  }

  void Print() const {
    // An empty outcome in last_ means that no simplification was kept, so the first probe's result
    // still describes the state.
    const CaseResult& result = last_.outcome.empty() ? want_ : last_;
    // The two input seeds follow from the case's seed: 5 gives 11 and 12.
    std::cout << "// ruvo_diff reduce " << plan_.seed << ": " << result.Line() << "\n"
              << "// " << probes_ << " probes, " << state_.recipe.steps.size() << " of " << steps_at_start_
              << " steps left; run on testing::Inputs(g, " << 2 * plan_.seed + 1 << ") and (g, " << 2 * plan_.seed + 2
              << ")\n"
              << RecipeText(state_.recipe) << "const std::string arch = " << Literal(state_.arch) << ";\n"
              << "// after \"target: ...\\n\"; then \"compiler_workers: " << state_.workers << "\\n\"\n"
              << "const std::string config = " << Literal(state_.config) << ";\n";
  }

  const ReducePlan& plan_;
  const std::string self_;
  const std::filesystem::path scratch_;
  const Clock::time_point deadline_;
  State state_;
  size_t steps_at_start_ = 0;
  CaseResult want_, last_;
  size_t probes_ = 0;
};

}  // namespace

int ReduceCase(const ReducePlan& plan, const std::string& self) {
  setenv("OMP_NUM_THREADS", "1", 0);
  const std::filesystem::path scratch = ScratchDirectory("ruvo_reduce");
  const int status = Reducer(plan, self, scratch).Run();
  std::filesystem::remove_all(scratch);
  return status;
}

}  // namespace ruvo::differential

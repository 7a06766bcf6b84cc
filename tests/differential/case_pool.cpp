/*
 * Runs many generated cases in parallel and sums up how they ended. RunCases starts worker threads
 * that take seeds from one SeedSource, run each in a child process and add the result to one
 * Tally; both objects lock a mutex for this. Once the workers have joined, the Tally is printed,
 * optionally written to a file, and its failing seeds are compared with the known ones. Models are
 * not kept: code that needs one generates it again from the seed, so GenerateModel has to give the
 * same model for the same seed.
 */
#include "differential/case_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "differential/case_runner.h"
#include "differential/child_case.h"
#include "differential/differ_class.h"
#include "differential/model_generator.h"
#include "differential/outcome_text.h"

namespace ruvo::differential {
namespace {

using Clock = std::chrono::steady_clock;

// Reproducers listed per distinct failure: failures that group alike may
// still have different causes.
constexpr size_t kReproducers = 5;

// The ids of every tensor the float model's layers write.
std::set<std::string> TensorIds(const ir::Module& model) {
  std::set<std::string> ids;
  for (const auto& [name, graph] : model.functions) {
    for (const auto& node : graph.operators) {
      node.Visit([&](const auto& op) {
        // Operators without an output.id are skipped at compile time; the requires check keeps the
        // generic lambda valid for their types.
        if constexpr (requires { op.output.id; }) ids.insert(op.output.id);
      });
    }
  }
  return ids;
}

// Differences share one text but not a cause: they group by a guess at
// their class instead. Refusals group by the limit, whichever layers they name.
std::string GroupText(uint64_t seed, const CaseResult& result) {
  const GeneratedModel model = GenerateModel(seed);
  if (result.outcome != "DIFFER") return Normalise(WithoutNames(result.detail, TensorIds(model.float_model)));
  return DifferClass(model.recipe, result.detail);
}

// Cases that failed alike: the same outcome and group text.
struct Group {
  std::vector<uint64_t> seeds;
  std::string example;
};

// Add may be called from several threads. The const methods read without the lock, so they must
// wait until the workers have joined.
class Tally {
 public:
  void Add(uint64_t seed, const CaseResult& result) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[result.outcome];
    ++total_;
    lines_[seed] = result.Line();
    // groups_ therefore never holds an EQUAL case, which lets Failing and Print treat each group
    // other than REFUSED as a failure.
    if (result.outcome == "EQUAL") return;
    Group& group = groups_[{result.outcome, GroupText(seed, result)}];
    group.seeds.push_back(seed);
    // Cases arrive in the order they finish, so with several workers the example can differ
    // between runs.
    if (group.example.empty()) group.example = result.detail;
    if (result.outcome != "REFUSED") std::cerr << "seed " << seed << ": " << result.Line() << std::endl;
  }

  void Print(double minutes, unsigned workers, int timeout) const {
    std::printf("ruvo_diff: %zu cases in %.1f min on %u workers, %d s per case\n", total_, minutes, workers, timeout);
    for (const char* outcome : kOutcomes) std::printf("  %-17s %zu\n", outcome, Count(outcome));
    // The test for zero avoids a division by zero when no case ran. With 3 refusals in 12 cases
    // the line shows 25.0%.
    std::printf("  refused share     %.1f%%\n", total_ == 0 ? 0.0 : 100.0 * static_cast<double>(Count("REFUSED")) / total_);
    std::printf("refusal messages (count, normalised message, smallest reproducer):\n");
    for (const auto& [key, group] : groups_) {
      if (key.first != "REFUSED") continue;
      // front() needs a group with at least one seed, which holds because Add pushes a seed right
      // after creating a group.
      std::printf("  %5zu  %s\n         ruvo_diff case %llu\n", group.seeds.size(), key.second.c_str(),
                  static_cast<unsigned long long>(Smallest(group, 1).front()));
    }
    std::printf("distinct failures:\n");
    std::vector<uint64_t> failing;
    for (const auto& [key, group] : groups_) {
      if (key.first == "REFUSED") continue;
      const std::string name = key.first == "DIFFER" ? "DIFFER [" + key.second + "]" : key.first;
      std::printf("  %s x%zu: %s\n", name.c_str(), group.seeds.size(), group.example.c_str());
      for (const uint64_t seed : Smallest(group, kReproducers)) {
        std::printf("    ruvo_diff case %llu   # %s\n", static_cast<unsigned long long>(seed), CaseSummary(seed).c_str());
      }
      failing.insert(failing.end(), group.seeds.begin(), group.seeds.end());
    }
    if (failing.empty()) {
      std::printf("  none\n");
      return;
    }
    std::sort(failing.begin(), failing.end());
    std::printf("failing seeds:");
    for (const uint64_t seed : failing) std::printf(" %llu", static_cast<unsigned long long>(seed));
    std::printf("\n");
  }

  void WriteOutcomes(const std::string& path) const {
    std::ofstream file(path);
    for (const auto& [seed, line] : lines_) file << seed << " " << line << "\n";
    if (!file) throw std::runtime_error("cannot write the outcomes to " + path);
  }

  std::vector<uint64_t> Failing() const {
    std::vector<uint64_t> failing;
    for (const auto& [key, group] : groups_) {
      if (key.first != "REFUSED") failing.insert(failing.end(), group.seeds.begin(), group.seeds.end());
    }
    // The groups are ordered by outcome and text, not by seed, and RunCases compares this list
    // element by element with a sorted one.
    std::sort(failing.begin(), failing.end());
    return failing;
  }

 private:
  size_t Count(const std::string& outcome) const {
    const auto it = counts_.find(outcome);
    return it == counts_.end() ? 0 : it->second;
  }

  // The seeds of the group whose models have the fewest layers, at most `n`.
  static std::vector<uint64_t> Smallest(const Group& group, size_t n) {
    std::vector<std::pair<size_t, uint64_t>> ranked;
    // Pairs sort by layer count and then by seed, so ties go to the lower seed. For seeds 7, 9 and
    // 3 with 4, 2 and 2 layers and n = 2, the result is 3, 9.
    for (const uint64_t seed : group.seeds) ranked.emplace_back(GenerateModel(seed).layers.size(), seed);
    std::sort(ranked.begin(), ranked.end());
    std::vector<uint64_t> seeds;
    for (size_t i = 0; i < ranked.size() && i < n; ++i) seeds.push_back(ranked[i].second);
    return seeds;
  }

  mutable std::mutex mutex_;
  std::map<std::string, size_t> counts_;
  std::map<std::pair<std::string, std::string>, Group> groups_;
  std::map<uint64_t, std::string> lines_;
  size_t total_ = 0;
};

// Hands out the plan's seeds, or counts up from 1 until the time is over.
class SeedSource {
 public:
  // minutes may be a fraction: 0.5 becomes 30000 ms. The plan is held by reference and must
  // outlive this object.
  explicit SeedSource(const RunPlan& plan)
      : plan_(plan),
        deadline_(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(plan.minutes * 60000))) {}

  bool Next(uint64_t& seed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (plan_.seeds.empty()) {
      // The deadline stops the handing out of seeds, not a case that has already started. With
      // minutes at 0 no seed is handed out.
      if (Clock::now() >= deadline_) return false;
      seed = ++last_;
      return true;
    }
    if (next_ == plan_.seeds.size()) return false;
    seed = plan_.seeds[next_++];
    return true;
  }

 private:
  const RunPlan& plan_;
  Clock::time_point deadline_;
  std::mutex mutex_;
  size_t next_ = 0;
  uint64_t last_ = 0;
};

}  // namespace

int RunCases(const RunPlan& plan, const std::string& self) {
  // The cases run side by side: one thread each for OpenMP.
  setenv("OMP_NUM_THREADS", "1", 0);
  const std::filesystem::path scratch = ScratchDirectory("ruvo_diff");
  const auto start = Clock::now();
  Tally tally;
  SeedSource source(plan);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(1u, plan.workers); ++w) {
    // The lambda borrows locals of RunCases by reference, which holds because the threads are
    // joined before the function returns.
    workers.emplace_back([&] {
      uint64_t seed = 0;
      while (source.Next(seed)) tally.Add(seed, RunChild(self, {"case", std::to_string(seed)}, (scratch / std::to_string(seed)).string(),
                                                      plan.timeout_seconds));
    });
  }
  for (auto& worker : workers) worker.join();
  std::filesystem::remove_all(scratch);
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  tally.Print(minutes, std::max(1u, plan.workers), plan.timeout_seconds);
  if (!plan.outcomes_file.empty()) tally.WriteOutcomes(plan.outcomes_file);
  std::vector<uint64_t> known = plan.known_failures;
  std::sort(known.begin(), known.end());
  // Equality works both ways: with known failures 3 and 8, a run in which just 3 fails returns 1,
  // and so does a run with a new failing seed.
  if (tally.Failing() == known) return 0;
  if (!known.empty()) std::printf("the failing seeds are not the known failures\n");
  return 1;
}

}  // namespace ruvo::differential

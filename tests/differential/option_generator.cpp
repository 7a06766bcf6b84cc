#include "differential/option_generator.h"

#include <algorithm>
#include <vector>

#include "differential/random_draws.h"
#include "rvyn_arch.h"

namespace ruvo::differential {
namespace {

// The vyn presets first; the last four are olvet1's, which have no
// transposed convolution.
const std::vector<std::string> kPresets = {
    "VYNK101S0001", "VYNK102L0001", "VYNK103S0001", "VYNK104L0001", "VYNK105L0001", "VYNK102L0002",
    "VYNK104L0002", "VYNK105L0002", "VYNK102L0003", "VYNK104L0003", "VYNK105L0003", "VYNK101S0002",
    "VYNK106L0001", "VYNT201L0001", "VYNT202L0001", "VYNT202L0002", "VYNT203L0001"};
constexpr int32_t kVynPresets = 13;

// Each iteration of a Slow compile schedules a whole candidate; under the
// sanitizers 30 of them on a map cut into small tiles take minutes.
constexpr int32_t kMostIterations = 8;

const std::vector<int32_t> kTileSides = {4, 5, 6, 7, 8, 8, 8, 10, 12, 16, 16, 24, 32, 64};

std::string Line(const std::string& key, int64_t value) { return key + ": " + std::to_string(value) + "\n"; }
std::string Flag(const std::string& key) { return key + ": true\n"; }

int32_t Parameter(const std::string& arch, const char* key) {
  return std::stoi(QueryArchParameter(arch, key).value());
}

// The scheduler's map, indented under `scheduler_config`.
std::string SchedulerOptions(Draws& draws, const std::string& arch, int32_t batch) {
  std::string text;
  if (draws.Percent(35)) {
    // Budgets that keep a Slow compile of many small tiles within seconds.
    text += "mode: Slow\n" + Line("pre_scheduling_iterations", draws.Between(1, kMostIterations)) +
            Line("main_scheduling_iterations", draws.Between(1, kMostIterations));
    if (draws.Percent(50)) text += Line("partitions", draws.Between(2, 3));
  } else {
    text += "mode: Fast\n";
  }
  for (const char* mode : {"shared_data_mode", "shared_weight_mode"}) {
    if (draws.Percent(15)) text += Flag(mode);
  }
  for (const char* mode : {"wide_input_mode", "wide_kernel_mode"}) {
    if (draws.Percent(10)) text += Flag(mode);
  }
  if (draws.Percent(20)) text += Flag("consider_allocation");
  if (draws.Percent(15)) text += Line("max_data_duplication", draws.Between(1, Parameter(arch, "num_data_targets")));
  if (draws.Percent(15)) text += Line("batch_interleave", draws.Between(0, batch));
  for (const char* flag : {"initial_schedule", "initial_duplicates", "prefer_act_setup_overlap"}) {
    if (draws.Percent(10)) text += Flag(flag);
  }
  std::string indented;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find('\n', from);
    indented += "  " + text.substr(from, end - from + 1);
    from = end + 1;
  }
  return "scheduler_config:\n" + indented;
}

}  // namespace

GeneratedOptions GenerateOptions(uint64_t seed, const GeneratedModel& model) {
  // Draws of their own, so that a change to the model generator leaves the
  // options of a seed alone.
  Draws draws(seed ^ 0x6f7074696f6e73ULL);
  GeneratedOptions options;
  const bool vyn_only = model.has_trans_conv && draws.Percent(90);
  const std::string preset = kPresets[static_cast<size_t>(draws.Below(vyn_only ? kVynPresets : 17))];
  options.arch = "arch: " + preset;
  std::string& c = options.config;
  c += Line("max_tile_height", draws.Pick(kTileSides)) + Line("max_tile_width", draws.Pick(kTileSides));
  if (draws.Percent(15)) {
    // An accumulator tile no larger than a bank.
    const int32_t bank = Parameter(options.arch, "acc_mem_bank_size");
    const int32_t h = draws.Pick(std::vector<int32_t>{4, 8, 16, 32});
    c += Flag("use_small_acc_mem") + Line("max_acc_tile_height", h) +
         Line("max_acc_tile_width", draws.Between(std::max(1, bank / h / 4), bank / h));
  }
  if (model.batch > 1 && draws.Percent(40)) c += Line("batch_cutting_factor", draws.Percent(50) ? model.batch : 1);
  if (draws.Percent(25)) c += Flag("use_legacy_sg_cutting");
  c += SchedulerOptions(draws, options.arch, model.batch);
  options.workers = static_cast<unsigned>(draws.Between(1, 3));
  if (draws.Percent(20)) options.other_workers = options.workers % 4 + 1;
  return options;
}

std::string ConfigFor(const GeneratedOptions& options, const std::string& target, unsigned workers) {
  return "target: " + target + "\n" + options.config + "compiler_workers: " + std::to_string(workers) + "\n";
}

}  // namespace ruvo::differential

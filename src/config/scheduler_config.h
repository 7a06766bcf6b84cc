#pragma once
// Options of the scheduler and allocator: the map `scheduler_config` nested
// in the compiler configuration.

#include "config/ccfg_enums.h"
#include "config/config_map.h"

#include <string>

namespace ruvo::compile {

class SchedulerConfig final : public ConfigMap {
 public:
  // Registers with the parent under "scheduler_config"; a null parent makes
  // a map of its own.
  explicit SchedulerConfig(ConfigMap* parent);
  // A copy has no parent; it reads and prints like its source.
  SchedulerConfig(const SchedulerConfig& other);
  SchedulerConfig& operator=(const SchedulerConfig& other) = default;

  ConfigOptionEnum<Mode> mode{this, "mode", Mode::Fast};
  ConfigOption<unsigned int> pre_scheduling_iterations{this, "pre_scheduling_iterations", 8000u};
  ConfigOption<unsigned int> main_scheduling_iterations{this, "main_scheduling_iterations", 32000u};
  ConfigOption<int> max_data_duplication{this, "max_data_duplication", 2147483647};
  ConfigOption<int> batch_interleave{this, "batch_interleave", 0};
  ConfigOption<bool> shared_data_mode{this, "shared_data_mode", false};
  ConfigOption<bool> shared_weight_mode{this, "shared_weight_mode", false};
  ConfigOption<bool> wide_input_mode{this, "wide_input_mode", false};
  ConfigOption<bool> wide_kernel_mode{this, "wide_kernel_mode", false};
  ConfigOption<std::string> save_solution{this, "save_solution", std::string()};
  ConfigOption<std::string> load_solution{this, "load_solution", std::string()};
  ConfigOption<int> debug_sub_idx{this, "debug_sub_idx", 2147483647};
  ConfigOption<bool> progress_bars{this, "progress_bars", false};
  ConfigOption<bool> consider_allocation{this, "consider_allocation", false};
  ConfigOption<int> partitions{this, "partitions", 1};
  ConfigOption<bool> initial_schedule{this, "initial_schedule", false};
  ConfigOption<bool> initial_duplicates{this, "initial_duplicates", false};
  ConfigOption<bool> prefer_act_setup_overlap{
      this, "prefer_act_setup_overlap", false,
      "Prefer scheduling of act instructions on different units to allow overlapping of setup instructions in "
      "lowered code"};
};

}  // namespace ruvo::compile

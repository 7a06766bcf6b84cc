#pragma once
// The compiler's options, read from the host's configuration text, with the
// scheduler's options nested under `scheduler_config`.

#include "config/ccfg_enums.h"
#include "config/config_map.h"
#include "config/scheduler_config.h"

#include <optional>
#include <string>

namespace ruvo::compile {

class CCfg final : public ConfigMap {
 public:
  CCfg();
  // A copy builds its own options and takes the source's values.
  CCfg(const CCfg& other);
  CCfg& operator=(const CCfg& other) = default;

  // Reads a configuration text. Empty when the text is not a YAML map. Throws
  // yaml-cpp's exceptions for text that is not YAML or an option of the wrong
  // kind, std::invalid_argument for a target or mode word it does not accept
  // and for a mandatory option the text does not set: max_tile_height,
  // max_tile_width, and with use_small_acc_mem the two accumulator limits.
  static std::optional<CCfg> FromString(const std::string& text);

  // The tile limits default to the largest int, so an unset limit does not limit.
  ConfigOption<int> max_tile_height{this, "max_tile_height", 2147483647};
  ConfigOption<int> max_tile_width{this, "max_tile_width", 2147483647};
  ConfigOption<int> max_acc_tile_height{this, "max_acc_tile_height", 2147483647};
  ConfigOption<int> max_acc_tile_width{this, "max_acc_tile_width", 2147483647};
  ConfigOptionEnum<ExecutionTarget> target{this, "target", ExecutionTarget::Simulator,
                                           "RUVO Target for deployment."};
  // Read from the same `target` text: "Simulator:K040" sets both options.
  ConfigOptionEnum<VerilatorSimulationArch> verilator_sim_arch{
      this, "verilator_sim_arch", VerilatorSimulationArch::None, "Architecture used for VerilatorSimulation.",
      false, false, "target"};
  ConfigOption<int> sim_freq_mhz{this, "sim_freq_mhz", 800};
  ConfigOption<bool> dump_ir{this, "dump_ir", false};
  ConfigOption<bool> dump_instr_label{this, "dump_instr_label", false};
  ConfigOption<std::string> dump_instr_path{this, "dump_instr_path", std::string()};
  ConfigOption<bool> use_small_acc_mem{this, "use_small_acc_mem", false};
  ConfigOption<unsigned int> compiler_workers{this, "compiler_workers", 1u};
  ConfigOption<std::string> manual_sg_merge_map{this, "manual_sg_merge_map", std::string()};
  ConfigOption<bool> use_legacy_sg_cutting{this, "use_legacy_sg_cutting", false};
  ConfigOption<int> batch_cutting_factor{
      this, "batch_cutting_factor", 1,
      "Batch Cutting Factor (BCF) specifies the number of runtime iterations needed to execute all the model's "
      "batches.\nRUVO will generate IP instructions for N/BCF batches then repeat execution for BCF batch chunks "
      "until full inference is done\nThe number of batches in this model must be a multiple of the batch cutting "
      "factor"};
  SchedulerConfig scheduler_config{this};
};

}  // namespace ruvo::compile

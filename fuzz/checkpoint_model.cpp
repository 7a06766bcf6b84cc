/*
 * Quantizes the first float seed model once, on first use, and returns that same instance to every
 * later caller.
 */
#include "checkpoint_model.h"

#include <vector>

#include "quantizer/rvyn_quantize.h"
#include "seed_models.h"

namespace ruvo::fuzz {

const ir::Module& CheckpointModel() {
  static const ir::Module model = [] {
    const std::vector<NamedModule> models = FloatModels();
    return quantizer::LoadRuvoQuantizedModule(QuantizedGraphBytes(models.front().module), "f");
  }();
  return model;
}

std::string CheckpointConfig(const std::string& scheduler_options) {
  // Only the first line of the options gets the indent that nests it under scheduler_config.
  return ConfigFor("Simulator") + "scheduler_config:\n  " + scheduler_options + "\n";
}

}  // namespace ruvo::fuzz

#include "differential/differ_class.h"

#include <regex>
#include <set>

#include "differential/model_reduction.h"

namespace ruvo::differential {
namespace {

int32_t Dim(const ir::Tensor& t, size_t i) { return t.shape.shape[i]; }

// The layer's kind, with the attributes that make a road of their own.
std::string Kind(const Step& step, const BuiltModel& built) {
  if (step.method == "Conv") {
    const int32_t groups = std::stoi(step.args[6]);
    if (groups > 1 && groups == Dim(built.tensors.at(step.args[0]), 1)) return "Depthwise";
    return groups > 1 ? "GroupedConv" : "Conv";
  }
  if (step.method == "Upsample") return "Upsample " + step.args[1].substr(1, step.args[1].size() - 2);
  if (step.method == "Input") return Dim(built.tensors.at(step.result), 0) > 1 ? "Input batch>1" : "";
  return step.method;
}

// The keys of the configuration that cut maps or batches apart.
std::string CuttingOptions(const std::string& config) {
  std::string text;
  for (const char* key : {"use_legacy_sg_cutting", "wide_kernel_mode", "wide_input_mode"}) {
    if (config.find(key) != std::string::npos) text += std::string(", ") + key;
  }
  static const std::regex kBatchCut(R"(batch_cutting_factor: ([2-9]))");
  if (std::regex_search(config, kBatchCut)) text += ", batch_cutting_factor>1";
  return text;
}

}  // namespace

std::string DifferClass(const Recipe& recipe, const std::string& config, const std::string& detail) {
  static const std::regex kOutput(R"(output ([0-9]+) )");
  std::smatch match;
  Recipe reaching = recipe;
  if (std::regex_search(detail, match, kOutput) && std::stoul(match[1]) < recipe.outputs.size()) {
    reaching.outputs = {recipe.outputs[std::stoul(match[1])]};
  }
  reaching = Pruned(reaching);
  const BuiltModel built = BuildModel(reaching);
  std::set<std::string> kinds;
  for (const Step& step : reaching.steps) kinds.insert(Kind(step, built));
  kinds.erase("");
  std::string text;
  for (const std::string& kind : kinds) text += (text.empty() ? "" : " ") + kind;
  return text + CuttingOptions(config) + (detail.find("(unwritten)") != std::string::npos ? ", unwritten" : "");
}

}  // namespace ruvo::differential

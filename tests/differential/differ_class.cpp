#include "differential/differ_class.h"

#include <regex>
#include <set>

#include "differential/model_reduction.h"
#include "differential/tensor_dims.h"

namespace ruvo::differential {
namespace {

const std::set<std::string> kActivations = {"Relu", "LeakyRelu", "HSwish", "SiLU", "HardTanh"};

// The layer's kind where it takes a road of its own: plain convolutions and
// activations are on nearly every path and separate nothing.
std::string Kind(const Step& step, const BuiltModel& built) {
  if (step.method == "Conv") {
    const int32_t groups = std::stoi(step.args[6]);
    if (groups == 1) return "";
    return groups == Dim(built.tensors.at(step.args[0]), 1) ? "Depthwise" : "GroupedConv";
  }
  if (step.method == "TransConv") {
    // Rows no kernel tap reaches when the stride outgrows the window.
    const int32_t span = std::stoi(step.args[6]) * (std::stoi(step.args[2]) - 1) + 1;
    return std::stoi(step.args[3]) > span ? "TransConv stride>kernel" : "TransConv";
  }
  if (step.method == "Input" || kActivations.count(step.method) != 0) return "";
  return step.method;
}

}  // namespace

std::string DifferClass(const Recipe& recipe, const std::string& detail) {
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
  if (text.empty()) text = "Conv";
  return text + (detail.find("(unwritten)") != std::string::npos ? ", unwritten" : "");
}

}  // namespace ruvo::differential

/*
 * Proposes smaller variants of a recipe by editing its steps as text. SimplerRecipes replays the
 * recipe once to learn each variable's shape, then runs six passes that each make one edit on a
 * fresh copy. Candidates reach the result only through Offer, which prunes them, drops repeats and
 * keeps those that BuildModel accepts, so a pass may offer an edit that turns out not to fit.
 * Arguments are addressed by position and must agree with the replay table in model_recipe.cpp.
 */
#include "differential/model_reduction.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "differential/tensor_dims.h"

namespace ruvo::differential {
namespace {

// Layers a bypass removes but a 1x1 convolution would not make simpler.
const std::set<std::string> kActivations = {"Relu", "LeakyRelu", "HSwish", "SiLU", "HardTanh"};

// An argument's variable names: itself, or the items of a braced list.
std::vector<std::string> Names(const std::string& arg) {
  if (!arg.empty() && arg.front() == '{') return ListItems(arg);
  return {arg};
}

// The variables a step reads, among those of the recipe.
std::vector<std::string> Reads(const Step& step, const std::set<std::string>& variables) {
  // Numbers, flags and quoted strings fall out because they name no variable. Order and repeats
  // are kept: an Add of x1 to itself gives x1 twice.
  std::vector<std::string> reads;
  for (const std::string& arg : step.args) {
    for (const std::string& name : Names(arg)) {
      if (variables.count(name) != 0) reads.push_back(name);
    }
  }
  return reads;
}

std::set<std::string> Variables(const Recipe& recipe) {
  std::set<std::string> names;
  for (const Step& step : recipe.steps) names.insert(step.result);
  return names;
}

std::string Renamed(const std::string& arg, const std::string& from, const std::string& to) {
  // Whole names are compared, so replacing x1 by x0 turns `{x1, x10}` into `{x0, x10}`.
  if (arg == from) return to;
  if (arg.empty() || arg.front() != '{') return arg;
  std::string text;
  for (const std::string& item : ListItems(arg)) text += (text.empty() ? "" : ", ") + (item == from ? to : item);
  return "{" + text + "}";
}

// Step `at` removed and its readers reading `to` instead.
Recipe Bypassed(const Recipe& recipe, size_t at, const std::string& to) {
  Recipe r = recipe;
  // Copied, because the erase below destroys the step that holds it.
  const std::string from = r.steps[at].result;
  r.steps.erase(r.steps.begin() + static_cast<std::ptrdiff_t>(at));
  for (Step& step : r.steps) {
    for (std::string& arg : step.args) arg = Renamed(arg, from, to);
  }
  std::vector<std::string> outputs;
  for (const std::string& out : r.outputs) {
    const std::string name = out == from ? to : out;
    // The operand may be an output already: with outputs x1 and x2, bypassing x2 onto x1 leaves x1
    // once.
    if (std::find(outputs.begin(), outputs.end(), name) == outputs.end()) outputs.push_back(name);
  }
  r.outputs = outputs;
  return r;
}

bool IsInput(const Recipe& recipe, const std::string& name) {
  for (const Step& step : recipe.steps) {
    if (step.result == name) return step.method == "Input";
  }
  return false;
}

bool SameMap(const ir::Tensor& a, const ir::Tensor& b) {
  // Channels are not compared, since a 1x1 convolution can change their number.
  return Dim(a, 0) == Dim(b, 0) && Dim(a, 2) == Dim(b, 2) && Dim(a, 3) == Dim(b, 3);
}

// The plainest value of each attribute, by argument position.
struct Plain {
  const char* method;
  size_t arg;
  const char* value;
};
// Each row is tried alone, and values are spelled as in the recipe, quotes included, because they
// are compared as text. A row may have to wait for another: MaxPool with kernel 3 and padding 1
// cannot take kernel 1 until a later round starts from padding 0.
const Plain kPlain[] = {
    {"Conv", 6, "1"},      {"Conv", 5, "1"},      {"Conv", 3, "1"},      {"Conv", 4, "0"},
    {"Conv", 2, "1"},      {"TransConv", 7, "1"}, {"TransConv", 6, "1"}, {"TransConv", 5, "0"},
    {"TransConv", 4, "0"}, {"TransConv", 3, "1"}, {"TransConv", 2, "1"}, {"MaxPool", 3, "0"},
    {"MaxPool", 2, "1"},   {"MaxPool", 1, "1"},   {"Upsample", 1, "\"nearest_neighbor\""},
    {"Upsample", 2, "\"asymmetric\""},
};

// Rounds down but never below 1: 7 gives 3, and 1 stays 1.
std::string Halved(const std::string& value) { return std::to_string(std::max(1, std::stoi(value) / 2)); }

class Candidates {
 public:
  // Throws if the recipe itself does not replay. That replay also proves the argument counts,
  // which the passes rely on when they index step.args. The recipe is held by reference and must
  // outlive this object.
  explicit Candidates(const Recipe& recipe) : recipe_(recipe), tensors_(BuildModel(recipe).tensors) {}

  std::vector<Recipe> All() {
    // The order of the passes is the order of the result, and where two passes reach the same
    // recipe the earlier one places it. The results are moved out, so call this once per object.
    Cuts();
    DroppedOutputs();
    Bypasses();
    PointwiseConvs();
    SmallerInputs();
    PlainAttributes();
    return std::move(found_);
  }

 private:
  void Cuts() {
    for (const Step& step : recipe_.steps) {
      if (step.method == "Input") continue;
      Recipe r = recipe_;
      // Pruning in Offer removes the steps after the cut. Cutting at the sole output gives the
      // recipe back, which Offer drops.
      r.outputs = {step.result};
      Offer(r);
    }
  }

  void DroppedOutputs() {
    // The last output has to stay, as BuildModel rejects a recipe without one.
    if (recipe_.outputs.size() < 2) return;
    for (size_t k = 0; k < recipe_.outputs.size(); ++k) {
      Recipe r = recipe_;
      r.outputs.erase(r.outputs.begin() + static_cast<std::ptrdiff_t>(k));
      Offer(r);
    }
  }

  // Never onto a model input where that makes it a model output too: a
  // pass-through output is a case of its own.
  void Bypasses() {
    const std::set<std::string> variables = Variables(recipe_);
    for (size_t i = 0; i < recipe_.steps.size(); ++i) {
      const Step& step = recipe_.steps[i];
      if (step.method == "Input") continue;
      for (const std::string& read : Reads(step, variables)) {
        // Only an operand of the result's exact shape can stand in for it. An Add therefore gives
        // two candidates, one per operand, and a layer that changes the shape gives none.
        if (tensors_.at(read).shape.shape != tensors_.at(step.result).shape.shape) continue;
        const Recipe r = Bypassed(recipe_, i, read);
        if (std::any_of(r.outputs.begin(), r.outputs.end(), [&](const auto& out) { return IsInput(r, out); })) continue;
        Offer(r);
      }
    }
  }

  void PointwiseConvs() {
    const std::set<std::string> variables = Variables(recipe_);
    for (size_t i = 0; i < recipe_.steps.size(); ++i) {
      const Step& step = recipe_.steps[i];
      if (step.method == "Input" || kActivations.count(step.method) != 0) continue;
      const std::vector<std::string> reads = Reads(step, variables);
      const ir::Tensor& result = tensors_.at(step.result);
      // Only the first operand is kept. A Concat of 8 and 4 channels becomes a convolution from
      // its first part to 12 channels, and steps that fed only the other part are pruned.
      if (reads.empty() || !SameMap(tensors_.at(reads.front()), result)) continue;
      // The result keeps its name and shape, so the steps that read it need no change.
      const Step conv{step.result, "Conv", {reads.front(), std::to_string(Dim(result, 1)), "1", "1", "0", "1", "1", "false"}};
      if (conv.args == step.args && step.method == "Conv") continue;
      Recipe r = recipe_;
      r.steps[i] = conv;
      Offer(r);
    }
  }

  // Batch 1, then half the height, the width and the channels.
  void SmallerInputs() {
    for (size_t i = 0; i < recipe_.steps.size(); ++i) {
      if (recipe_.steps[i].method != "Input") continue;
      const std::vector<std::string> dims = ListItems(recipe_.steps[i].args[0]);
      // An input of {1, 3, 64, 64} skips the batch and offers {1, 3, 32, 32}, {1, 3, 64, 32} and
      // {1, 1, 64, 64}.
      const std::vector<std::pair<size_t, std::string>> smaller = {
          {0, "1"}, {2, Halved(dims[2])}, {3, Halved(dims[3])}, {1, Halved(dims[1])}};
      for (const auto& [at, value] : smaller) {
        if (dims[at] == value) continue;
        std::vector<std::string> changed = dims;
        changed[at] = value;
        // Height and width together first, so that square maps stay square.
        if (at == 2 && dims[2] == dims[3]) changed[3] = value;
        std::string text;
        for (const std::string& d : changed) text += (text.empty() ? "" : ", ") + d;
        Recipe r = recipe_;
        r.steps[i].args[0] = "{" + text + "}";
        // Upsample sizes are absolute, so a smaller input can leave the operands of a later Add on
        // different maps; Offer then drops the candidate.
        Offer(r);
      }
    }
  }

  void PlainAttributes() {
    for (size_t i = 0; i < recipe_.steps.size(); ++i) {
      const Step& step = recipe_.steps[i];
      for (const Plain& plain : kPlain) {
        if (step.method != plain.method || step.args[plain.arg] == plain.value) continue;
        Recipe r = recipe_;
        r.steps[i].args[plain.arg] = plain.value;
        Offer(r);
      }
      if (step.method == "Conv" || step.method == "TransConv") {
        if (step.args[1] == "1") continue;
        Recipe r = recipe_;
        // Argument 1 is the output channels. Halving 4 to 2 under 4 groups fails the group check
        // and is dropped.
        r.steps[i].args[1] = Halved(step.args[1]);
        Offer(r);
      }
    }
  }

  // Kept when it replays and differs from the recipe and the others.
  void Offer(const Recipe& candidate) {
    // Pruned before the comparison, so that edits differing only in steps no output reaches count
    // as one.
    const Recipe r = Pruned(candidate);
    const std::string text = RecipeText(r);
    // The text is recorded before the replay, so a candidate that failed is not replayed when
    // another pass offers it again.
    if (text == RecipeText(recipe_) || !seen_.insert(text).second) return;
    try {
      BuildModel(r);
    } catch (const std::invalid_argument&) {
      return;
    }
    found_.push_back(r);
  }

  const Recipe& recipe_;
  const std::map<std::string, ir::Tensor> tensors_;
  std::set<std::string> seen_;
  std::vector<Recipe> found_;
};

}  // namespace

Recipe Pruned(const Recipe& recipe) {
  const std::set<std::string> variables = Variables(recipe);
  std::set<std::string> needed(recipe.outputs.begin(), recipe.outputs.end());
  std::vector<Step> kept;
  // Steps read only earlier results, so walking backwards meets each reader before what it reads,
  // and one pass is enough. With x1 and x2 both reading x0 and x1 the only output, x2 is skipped,
  // x1 marks x0 as needed, and x0 is kept. Unread inputs go too.
  for (auto step = recipe.steps.rbegin(); step != recipe.steps.rend(); ++step) {
    if (needed.count(step->result) == 0) continue;
    for (const std::string& read : Reads(*step, variables)) needed.insert(read);
    kept.insert(kept.begin(), *step);
  }
  Recipe r = recipe;
  r.steps = kept;
  return r;
}

std::vector<Recipe> SimplerRecipes(const Recipe& recipe) { return Candidates(recipe).All(); }

}  // namespace ruvo::differential

/*
 * Turns a model written as text into FloatModel calls and back. ParseRecipe splits each line into
 * a variable, a method and raw argument strings; BuildModel looks the method up in a table and
 * replays it on one fresh builder; RecipeText prints the same strings again. Arguments stay text
 * until a replay reads them through Args, which finds variables in the map of tensors built so
 * far, so a step can read only the results of earlier steps. Ranges and shapes are checked before
 * a builder call and empty results after it, and a failed check throws std::invalid_argument,
 * which the reducer takes as "does not replay".
 */
#include "differential/model_recipe.h"

#include <functional>
#include <regex>
#include <stdexcept>

#include "differential/tensor_dims.h"
#include "differential/text_lines.h"
#include "support/quantized_zoo.h"

namespace ruvo::differential {
namespace {

using testing::FloatModel;

// Strips spaces only, not tabs. Text of nothing but spaces returns early, as substr would throw on
// a start of npos.
std::string Trim(const std::string& text) {
  const size_t from = text.find_first_not_of(' ');
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(' ') - from + 1);
}

// Splits at the commas outside braces and quotes.
std::vector<std::string> SplitArgs(const std::string& text) {
  // For example `x1, {a, b}, "p,q"` gives three arguments: the commas inside the braces and the
  // quotes stay part of their argument. Braces and quotes are kept, because ListItems and Text
  // look for them later.
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '{') ++depth;
    if (!quoted && c == '}') --depth;
    if (c == ',' && depth == 0 && !quoted) {
      args.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece has no comma after it. Dropping it when empty makes an empty text give no
  // arguments instead of one empty string.
  if (!Trim(current).empty()) args.push_back(Trim(current));
  return args;
}

void Require(bool holds, const Step& step, const std::string& what) {
  if (!holds) throw std::invalid_argument("recipe: " + step.result + " = " + step.method + ": " + what);
}

// The arguments of one step, read by position.
class Args {
 public:
  // The count is checked once here, so the accessors index step.args without a bounds check; a
  // replay must read no position at or beyond its count. Step and map are held by reference and
  // must outlive the object.
  Args(const Step& step, const std::map<std::string, ir::Tensor>& tensors, size_t count)
      : step_(step), tensors_(tensors) {
    Require(step.args.size() == count, step, "takes " + std::to_string(count) + " arguments");
  }

  const ir::Tensor& Tensor(size_t i) const { return Named(step_.args[i]); }
  // Goes through double, which holds every int32_t exactly.
  int32_t Int(size_t i) const { return static_cast<int32_t>(Number(i)); }
  double Number(size_t i) const {
    try {
      return std::stod(step_.args[i]);
    } catch (const std::exception&) {
      Require(false, step_, "argument " + std::to_string(i + 1) + " is not a number");
    }
    // Not reached, since Require(false, ...) throws; it gives the function a return on every path.
    return 0;
  }
  std::string Text(size_t i) const {
    const std::string& arg = step_.args[i];
    // The length is tested first: front() needs a non-empty string, and a lone quote would pass as
    // both first and last character and make size() - 2 wrap around.
    Require(arg.size() >= 2 && arg.front() == '"' && arg.back() == '"', step_, "argument " + std::to_string(i + 1) + " is not a string");
    return arg.substr(1, arg.size() - 2);
  }
  bool Flag(size_t i) const { return step_.args[i] == "true"; }
  std::vector<ir::Tensor> Tensors(size_t i) const {
    std::vector<ir::Tensor> parts;
    // An argument that is not a braced list gives no parts here, which Concat's check for two
    // parts then rejects.
    for (const std::string& name : ListItems(step_.args[i])) parts.push_back(Named(name));
    return parts;
  }
  std::vector<int32_t> Ints(size_t i) const {
    std::vector<int32_t> dims;
    for (const std::string& d : ListItems(step_.args[i])) dims.push_back(std::stoi(d));
    return dims;
  }
  void Check(bool holds, const std::string& what) const { Require(holds, step_, what); }

 private:
  // BuildModel adds a variable only after its step has run, so a step that names itself or a later
  // step fails here.
  const ir::Tensor& Named(const std::string& name) const {
    const auto it = tensors_.find(name);
    Require(it != tensors_.end(), step_, "no variable " + name);
    return it->second;
  }

  const Step& step_;
  const std::map<std::string, ir::Tensor>& tensors_;
};

// Window attributes the builder's size arithmetic takes.
void CheckWindow(const Args& a, int32_t kernel, int32_t stride, int32_t pad, int32_t dilation) {
  a.Check(kernel >= 1 && stride >= 1 && dilation >= 1 && pad >= 0, "a window attribute out of range");
}

void CheckGroups(const Args& a, int32_t in, int32_t out, int32_t groups) {
  // groups >= 1 comes first so that neither remainder divides by zero. With 8 channels in and 12
  // out, 4 groups pass, while 3 fail because 8 % 3 is 2.
  a.Check(groups >= 1 && out >= 1 && in % groups == 0 && out % groups == 0, "groups divide no channel count");
}

using Replay = std::function<ir::Tensor(FloatModel&, const Step&, const std::map<std::string, ir::Tensor>&)>;

// A unary activation with no attributes.
template <ir::Tensor (FloatModel::*Method)(const ir::Tensor&)>
ir::Tensor Unary(FloatModel& m, const Step& s, const std::map<std::string, ir::Tensor>& t) {
  return (m.*Method)(Args(s, t, 1).Tensor(0));
}

// Built on the first call and shared afterwards. The keys are the method names as written after
// `m.`, and the argument positions are also used by the reducer, which edits arguments by index:
// change both together.
const std::map<std::string, Replay>& Replays() {
  static const std::map<std::string, Replay> kReplays = {
      {"Input",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 1);
         // The checks of later steps read dimensions 0 to 3 by index.
         a.Check(a.Ints(0).size() == 4, "an input has four dimensions");
         return m.Input(a.Ints(0));
       }},
      {"Conv",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 8);
         CheckWindow(a, a.Int(2), a.Int(3), a.Int(4), a.Int(5));
         CheckGroups(a, Dim(a.Tensor(0), 1), a.Int(1), a.Int(6));
         return m.Conv(a.Tensor(0), a.Int(1), a.Int(2), a.Int(3), a.Int(4), a.Int(5), a.Int(6), a.Flag(7));
       }},
      {"TransConv",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 8);
         // Position 5 is the output padding, so dilation and groups sit one place later than in
         // Conv.
         CheckWindow(a, a.Int(2), a.Int(3), a.Int(4), a.Int(6));
         CheckGroups(a, Dim(a.Tensor(0), 1), a.Int(1), a.Int(7));
         // With stride 2 the output padding may be 0 or 1, with stride 1 only 0.
         a.Check(a.Int(5) >= 0 && a.Int(5) < a.Int(3), "output padding is below the stride");
         // Kernel 3 with dilation 2 spans 2 * (3 - 1) = 4, so padding goes up to 2; kernel 1 takes
         // none.
         a.Check(2 * a.Int(4) <= a.Int(6) * (a.Int(2) - 1), "padding is at most half the span");
         return m.TransConv(a.Tensor(0), a.Int(1), a.Int(2), a.Int(3), a.Int(4), a.Int(5), a.Int(6), a.Int(7));
       }},
      {"MaxPool",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 4);
         CheckWindow(a, a.Int(1), a.Int(2), a.Int(3), 1);
         a.Check(2 * a.Int(3) <= a.Int(1), "padding is at most half the kernel");
         return m.MaxPool(a.Tensor(0), a.Int(1), a.Int(2), a.Int(3));
       }},
      {"GlobalAvgPool",
       [](FloatModel& m, const Step& s, const auto& t) { return m.GlobalAvgPool(Args(s, t, 1).Tensor(0)); }},
      {"Upsample",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 5);
         // Arguments 3 and 4 are the target height and width, not factors: a 10x10 map may go to
         // 15x15 but not to 8x8.
         a.Check(a.Int(3) >= Dim(a.Tensor(0), 2) && a.Int(4) >= Dim(a.Tensor(0), 3), "upsampling does not shrink");
         return m.Upsample(a.Tensor(0), a.Text(1), a.Text(2), a.Int(3), a.Int(4));
       }},
      {"Concat",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 1);
         const std::vector<ir::Tensor> parts = a.Tensors(0);
         a.Check(parts.size() >= 2, "a concatenation has two parts or more");
         for (const ir::Tensor& p : parts) {
           // Dimension 1, the channels, is left out because it may differ between parts.
           a.Check(Dim(p, 0) == Dim(parts[0], 0) && Dim(p, 2) == Dim(parts[0], 2) && Dim(p, 3) == Dim(parts[0], 3),
                   "parts on different maps");
         }
         return m.Concat(parts);
       }},
      {"Add",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 2);
         // The whole shapes must match, so nothing is broadcast.
         a.Check(a.Tensor(0).shape.shape == a.Tensor(1).shape.shape, "operands of different shapes");
         return m.Add(a.Tensor(0), a.Tensor(1));
       }},
      {"Relu", Unary<&FloatModel::Relu>},
      {"HSwish", Unary<&FloatModel::HSwish>},
      {"SiLU", Unary<&FloatModel::SiLU>},
      {"LeakyRelu",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 2);
         return m.LeakyRelu(a.Tensor(0), a.Number(1));
       }},
      {"HardTanh",
       [](FloatModel& m, const Step& s, const auto& t) {
         const Args a(s, t, 3);
         return m.HardTanh(a.Tensor(0), static_cast<float>(a.Number(1)), static_cast<float>(a.Number(2)));
       }},
  };
  return kReplays;
}

std::string BracedList(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return "{" + text + "}";
}

}  // namespace

std::vector<std::string> ListItems(const std::string& arg) {
  // Text without braces gives an empty list, not an error, so callers have to check the number of
  // items they need.
  if (arg.size() < 2 || arg.front() != '{' || arg.back() != '}') return {};
  return SplitArgs(arg.substr(1, arg.size() - 2));
}

BuiltModel BuildModel(const Recipe& recipe) {
  FloatModel m;
  BuiltModel built;
  for (const Step& step : recipe.steps) {
    const auto replay = Replays().find(step.method);
    Require(replay != Replays().end(), step, "unknown method");
    // emplace would keep the first tensor and ignore the second, leaving later readers with the
    // wrong one.
    Require(built.tensors.count(step.result) == 0, step, "the variable is set twice");
    const ir::Tensor result = replay->second(m, step, built.tensors);
    // Catches a window larger than its padded map: kernel 5 at stride 1 on an unpadded side of 3
    // comes to 3 - 5 + 1 = -1. An input with a zero dimension stops here too.
    for (const int32_t d : result.shape.shape) Require(d >= 1, step, "an empty result");
    built.tensors.emplace(step.result, result);
  }
  std::vector<ir::Tensor> outputs;
  for (const std::string& name : recipe.outputs) {
    const auto it = built.tensors.find(name);
    if (it == built.tensors.end()) throw std::invalid_argument("recipe: no output variable " + name);
    outputs.push_back(it->second);
  }
  // Also where a parsed text without a Quantize line ends up, since ParseRecipe leaves its outputs
  // empty.
  if (outputs.empty()) throw std::invalid_argument("recipe: no outputs");
  built.module = m.Finish(outputs);
  return built;
}

std::string RecipeText(const Recipe& recipe) {
  std::string text = "FloatModel m;\n";
  for (const Step& step : recipe.steps) {
    std::string args;
    // Arguments are written back as they stand, so equal recipes give equal text; the reducer
    // compares recipes by it. The layout must keep matching the two patterns in ParseRecipe.
    for (const std::string& arg : step.args) args += (args.empty() ? "" : ", ") + arg;
    text += "ir::Tensor " + step.result + " = m." + step.method + "(" + args + ");\n";
  }
  return text + "const ir::Module q = Quantize(m.Finish(" + BracedList(recipe.outputs) + "), " +
         std::to_string(recipe.calibration_seed) + ", " + std::to_string(recipe.calibration_images) + ");\n";
}

Recipe ParseRecipe(const std::string& text) {
  static const std::regex kStep(R"(^\s*ir::Tensor (\w+) = m\.(\w+)\((.*)\);\s*$)");
  static const std::regex kFinish(R"(^\s*const ir::Module q = Quantize\(m\.Finish\((\{.*\})\), (\d+), (\d+)\);\s*$)");
  Recipe recipe;
  for (const std::string& line : Lines(text)) {
    std::smatch match;
    if (std::regex_match(line, match, kStep)) {
      recipe.steps.push_back({match[1], match[2], SplitArgs(match[3])});
    } else if (std::regex_match(line, match, kFinish)) {
      recipe.outputs = ListItems(match[1]);
      recipe.calibration_seed = std::stoull(match[2]);
      recipe.calibration_images = std::stoi(match[3]);
    } else if (line.find("m.") != std::string::npos) {
      throw std::invalid_argument("recipe: cannot read the line: " + line);
    }
  }
  return recipe;
}

}  // namespace ruvo::differential

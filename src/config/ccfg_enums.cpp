/*
 * Converts the configuration's enums to and from text. The readers pull one word from the stream
 * and compare it with accepted spellings, while the printers index name tables by enum value. One
 * target text can feed two readers, which must agree on the simulator model words, so both go
 * through SimulatorModel.
 */
#include "config/ccfg_enums.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ir/internal_check.h"

namespace ruvo::compile {
namespace {

// Printed names, indexed by value.
constexpr std::array<std::string_view, 7> kTargetNames = {
    "Interpreter", "InterpreterHw", "Simulator", "IP", "Empty", "VerilatorSimulator", "Quantizer",
};
// The order must follow the enum's values, since both printing and SimulatorModel turn a position
// into a value: index 5 is K040.
constexpr std::array<std::string_view, 12> kSimulationArchNames = {
    "None", "Custom", "K010", "K020", "K030", "K040", "T010", "T020", "T030", "T040", "T050", "T060",
};
constexpr std::array<std::string_view, 2> kModeNames = {"Fast", "Slow"};

constexpr std::string_view kSimulatorModelPrefix = "Simulator:";

template <typename Enum, size_t N>
std::ostream& PrintName(std::ostream& out, const std::array<std::string_view, N>& names, Enum value,
                        const char* unknown) {
  const auto index = static_cast<int>(value);
  // The signed comparison also catches negative values, which would otherwise turn into huge
  // indices.
  if (index < 0 || index >= static_cast<int>(N)) RUVO_INTERNAL() << unknown;
  return out << names[index];
}

// One whitespace-separated word; empty when the stream has none left.
std::string ReadWord(std::istream& in) {
  // When nothing is left, the extraction fails and the word stays empty; the readers decide by the
  // word and do not look at the stream's state.
  std::string word;
  in >> word;
  return word;
}

// "Simulator:K010" ... "Simulator:T060" name a model; every other word None.
VerilatorSimulationArch SimulatorModel(std::string_view word) {
  if (!word.starts_with(kSimulatorModelPrefix)) return VerilatorSimulationArch::None;
  word.remove_prefix(kSimulatorModelPrefix.size());
  // Starts past None and Custom, so "Simulator:Custom" names no model. For "Simulator:K040" the
  // remaining "K040" matches at i = 5.
  for (size_t i = static_cast<size_t>(VerilatorSimulationArch::K010); i < kSimulationArchNames.size(); ++i) {
    if (word == kSimulationArchNames[i]) return static_cast<VerilatorSimulationArch>(i);
  }
  return VerilatorSimulationArch::None;
}

}  // namespace

std::istream& operator>>(std::istream& in, ExecutionTarget& target) {
  const std::string word = ReadWord(in);
  // An empty text selects Interpreter, which differs from the option's default of Simulator when
  // the key is absent.
  if (word == "Interpreter" || word.empty()) {
    target = ExecutionTarget::Interpreter;
  } else if (word == "InterpreterHw") {
    target = ExecutionTarget::InterpreterHw;
  } else if (word == "Simulator") {
    target = ExecutionTarget::Simulator;
  } else if (word == "IP") {
    // "Simulator:K040" ends up here, whereas plain "Simulator" was taken above. A prefixed word
    // with an unknown model falls through to the throw.
    target = ExecutionTarget::IP;
  } else if (word == "VerilatorSimulator" || SimulatorModel(word) != VerilatorSimulationArch::None) {
    target = ExecutionTarget::VerilatorSimulator;
  } else if (word == "Quantizer") {
    target = ExecutionTarget::Quantizer;
  } else {
    throw std::invalid_argument("Incorrect target " + word);
  }
  return in;
}

std::istream& operator>>(std::istream& in, VerilatorSimulationArch& arch) {
  const std::string word = ReadWord(in);
  // "VerilatorSimulator" names no model and gives Custom; "IP" gives None without an error,
  // because this reader sees every target text.
  arch = word == "VerilatorSimulator" ? VerilatorSimulationArch::Custom : SimulatorModel(word);
  return in;
}

std::istream& operator>>(std::istream& in, Mode& mode) {
  const std::string word = ReadWord(in);
  if (word.empty() || word == "Fast") {
    mode = Mode::Fast;
  } else if (word == "Slow") {
    mode = Mode::Slow;
  } else {
    throw std::invalid_argument("incorrect mode_string: " + word);
  }
  return in;
}

std::ostream& operator<<(std::ostream& out, const ExecutionTarget& target) {
  return PrintName(out, kTargetNames, target, "Unknown ExecutionTarget");
}

std::ostream& operator<<(std::ostream& out, const VerilatorSimulationArch& arch) {
  return PrintName(out, kSimulationArchNames, arch, "Unknown VerilatorSimulationArch");
}

std::ostream& operator<<(std::ostream& out, const Mode& mode) {
  return PrintName(out, kModeNames, mode, "Unknown Mode");
}

}  // namespace ruvo::compile

#pragma once
// The enums the compiler configuration chooses by name, with the text
// readers and printers its options use.

#include <istream>
#include <ostream>

namespace ruvo::compile {

// What a model is compiled for; stored as its integer at the head of every
// compiled artefact.
enum class ExecutionTarget : int {
  Interpreter = 0,
  InterpreterHw = 1,
  Simulator = 2,
  IP = 3,
  Empty = 4,
  VerilatorSimulator = 5,
  Quantizer = 6,
};

// The model of the external simulation library a VerilatorSimulator artefact
// runs on; Custom means the library file is named elsewhere.
enum class VerilatorSimulationArch : int {
  None = 0,
  Custom = 1,
  K010 = 2,
  K020 = 3,
  K030 = 4,
  K040 = 5,
  T010 = 6,
  T020 = 7,
  T030 = 8,
  T040 = 9,
  T050 = 10,
  T060 = 11,
};

// How long the scheduler searches.
enum class Mode : int {
  Fast = 0,
  Slow = 1,
};

// Each reader takes one whitespace-separated word. The target and mode
// readers throw std::invalid_argument for a word they do not accept ("Empty"
// is printed but never read); the simulation model reader gives None instead.
std::istream& operator>>(std::istream& in, ExecutionTarget& target);
std::istream& operator>>(std::istream& in, VerilatorSimulationArch& arch);
std::istream& operator>>(std::istream& in, Mode& mode);

std::ostream& operator<<(std::ostream& out, const ExecutionTarget& target);
std::ostream& operator<<(std::ostream& out, const VerilatorSimulationArch& arch);
std::ostream& operator<<(std::ostream& out, const Mode& mode);

}  // namespace ruvo::compile

/*
 * Tests the stream operators that read and print the configuration enums. One target text feeds
 * two readers: one yields the execution target, the other the Verilator model, and a text such as
 * "Simulator:K010" sets both. Reading takes a single word and maps an empty text to a default; the
 * target and mode readers throw on an unknown word. Printing works from the enumerator's value,
 * and a value outside the range is reported as an internal error.
 */
#include "config/ccfg_enums.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "support/refusal.h"

namespace ruvo::compile {
namespace {

// The caller picks the start value. When it differs from the expected result, a reader that leaves
// the value untouched is caught, which matters most for empty text, where the operator must still
// assign the default.
template <typename Enum>
Enum Read(const std::string& text, Enum start) {
  std::istringstream in(text);
  Enum value = start;
  in >> value;
  return value;
}

template <typename Enum>
std::string Print(Enum value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The message of the std::invalid_argument a read throws; empty when it reads.
template <typename Enum>
std::string ReadError(const std::string& text) {
  try {
    Read(text, Enum{});
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(ConfigEnums, TargetTextSetsBothOptions) {
  struct Case {
    const char* text;
    ExecutionTarget target;
    VerilatorSimulationArch model;
  };
  using T = ExecutionTarget;
  using V = VerilatorSimulationArch;
  const Case cases[] = {
      {"Interpreter", T::Interpreter, V::None},
      {"", T::Interpreter, V::None},
      {"InterpreterHw", T::InterpreterHw, V::None},
      {"Simulator", T::Simulator, V::None},
      {"IP", T::IP, V::None},
      {"IP Simulator:K010", T::IP, V::None},
      {"  Quantizer  ", T::Quantizer, V::None},
      {"VerilatorSimulator", T::VerilatorSimulator, V::Custom},
      {"Simulator:K010", T::VerilatorSimulator, V::K010},
      {"Simulator:K020", T::VerilatorSimulator, V::K020},
      {"Simulator:K030", T::VerilatorSimulator, V::K030},
      {"Simulator:K040", T::VerilatorSimulator, V::K040},
      {"Simulator:T010", T::VerilatorSimulator, V::T010},
      {"Simulator:T020", T::VerilatorSimulator, V::T020},
      {"Simulator:T030", T::VerilatorSimulator, V::T030},
      {"Simulator:T040", T::VerilatorSimulator, V::T040},
      {"Simulator:T050", T::VerilatorSimulator, V::T050},
      {"Simulator:T060", T::VerilatorSimulator, V::T060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text is read twice, once per enum. T::Empty is not an expected target in this table, so
    // the reader has to assign something.
    EXPECT_EQ(Read(c.text, T::Empty), c.target);
    EXPECT_EQ(Read(c.text, V::T060), c.model);
  }
}

TEST(ConfigEnums, RefusedWords) {
  // "Empty" is a name that printing produces but reading refuses, so printed targets can't all be
  // read back. Matching is case-sensitive, and a model after the colon must be one of the known
  // ones.
  const char* const targets[] = {"Empty", "simulator", "Simulator:", "Simulator:K050", "Simulator:None",
                                 "Simulator:Custom", "None"};
  for (const char* text : targets) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReadError<ExecutionTarget>(text), std::string("Incorrect target ") + text);
    // The model reader never refuses a word.
    EXPECT_EQ(Read(text, VerilatorSimulationArch::K010), VerilatorSimulationArch::None);
  }
  EXPECT_EQ(ReadError<Mode>("slow"), "incorrect mode_string: slow");
  EXPECT_EQ(ReadError<Mode>("FAST"), "incorrect mode_string: FAST");

  // A refused word leaves the value as it was.
  ExecutionTarget target = ExecutionTarget::Quantizer;
  std::istringstream in("Empty");
  EXPECT_THROW(in >> target, std::invalid_argument);
  EXPECT_EQ(target, ExecutionTarget::Quantizer);
}

TEST(ConfigEnums, Mode) {
  EXPECT_EQ(Read("Slow", Mode::Fast), Mode::Slow);
  EXPECT_EQ(Read("Fast", Mode::Slow), Mode::Fast);
  EXPECT_EQ(Read("", Mode::Slow), Mode::Fast);
  EXPECT_EQ(Read("Slow Fast", Mode::Fast), Mode::Slow);
}

TEST(ConfigEnums, ReadConsumesOneWord) {
  std::istringstream in("Simulator:K040 Slow");
  ExecutionTarget target{};
  Mode mode{};
  in >> target >> mode;
  EXPECT_EQ(target, ExecutionTarget::VerilatorSimulator);
  EXPECT_EQ(mode, Mode::Slow);
}

TEST(ConfigEnums, PrintedNames) {
  const char* const targets[] = {"Interpreter", "InterpreterHw", "Simulator", "IP",
                                 "Empty", "VerilatorSimulator", "Quantizer"};
  // The array index is the enumerator's numeric value, so these loops also pin the order of the
  // enumerators; inserting one in the middle shifts the names after it.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Print(static_cast<ExecutionTarget>(i)), targets[i]);
  const char* const models[] = {"None", "Custom", "K010", "K020", "K030", "K040",
                                "T010", "T020", "T030", "T040", "T050", "T060"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Print(static_cast<VerilatorSimulationArch>(i)), models[i]);
  EXPECT_EQ(Print(Mode::Fast), "Fast");
  EXPECT_EQ(Print(Mode::Slow), "Slow");
}

TEST(ConfigEnums, PrintingAValueOutsideTheTableIsAnInternalError) {
  // The names cover the values 0 to 6, so 7 is the first one past the end; the model check below
  // goes below the range with -1 instead. The leading colons matter: inside ruvo, a bare testing::
  // would find ruvo::testing before the GoogleTest namespace.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Print(static_cast<ExecutionTarget>(7)); }),
              ::testing::HasSubstr("Unknown ExecutionTarget"));
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] { Print(static_cast<VerilatorSimulationArch>(-1)); }),
      ::testing::HasSubstr("Unknown VerilatorSimulationArch"));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Print(static_cast<Mode>(2)); }),
              ::testing::HasSubstr("Unknown Mode"));
}

}  // namespace
}  // namespace ruvo::compile

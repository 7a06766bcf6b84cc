/*
 * Exercises ConfigMap with two small maps, Outer holding Inner, instead of a real configuration.
 * Options and nested maps register with the map given to their constructor, and ParseYaml and
 * ToString then work through those registrations. Read builds an Outer, parses a text into it and
 * returns it; tests compare its printout with kDefaults or check single options. Because the
 * registrations refer to members, copies need care: both classes build a fresh object first and
 * then assign the values.
 */
#include "config/config_map.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <stdexcept>
#include <optional>
#include <string>

#include "config/ccfg_enums.h"

namespace ruvo {
namespace {

using compile::Mode;

class Inner : public ConfigMap {
 public:
  explicit Inner(ConfigMap* parent) : ConfigMap("inner", parent) {}
  // Delegating first registers this object's own depth; the assignment then brings over the
  // values. The null parent leaves the copy outside any enclosing map.
  Inner(const Inner& other) : Inner(nullptr) { *this = other; }
  Inner& operator=(const Inner&) = default;

  ConfigOption<int> depth{this, "depth", 3};
};

// Declared out of name order, with a key that differs from its option's name
// and a name registered twice, to show what the registries decide.
class Outer : public ConfigMap {
 public:
  Outer() : ConfigMap("Outer", nullptr) {}
  // A defaulted copy constructor would copy member by member and skip the initialisers below,
  // which are what pass this to the options. Hence the members are built normally first and
  // assigned after.
  Outer(const Outer& other) : Outer() { *this = other; }
  Outer& operator=(const Outer&) = default;

  ConfigOption<std::string> text{this, "text", std::string("x")};
  ConfigOption<bool> flag{this, "flag", false};
  ConfigOption<int> number{this, "number", 7};
  ConfigOption<unsigned int> count{this, "count", 2u};
  ConfigOptionEnum<Mode> mode{this, "mode", Mode::Fast};
  // The last argument is the YAML key, so this option reads the entry "number" just as the option
  // number does: number: 0x10 sets both to 16.
  ConfigOption<int> aliased{this, "a_aliased", 0, "", false, false, "number"};
  ConfigOption<int> _under{this, "_under", 1};
  ConfigOption<int> shadow{this, "flag", 5};
  Inner inner{this};
};

// Sorting goes by character code, so _under (95) comes before a_aliased (97). flag appears once,
// with the bool's value.
const char kDefaults[] =
    "Outer {\n"
    "  _under = 1\n"
    "  a_aliased = 0\n"
    "  count = 2\n"
    "  flag = false\n"
    "  mode = Fast\n"
    "  number = 7\n"
    "  text = 'x'\n"
    "  inner {\n"
    "    depth = 3\n"
    "  }\n"
    "}\n";

Outer Read(const std::string& text) {
  Outer map;
  map.ParseYaml(YAML::Load(text));
  return map;
}

TEST(ConfigMap, DefaultsPrintInNameOrderOptionsFirst) {
  EXPECT_EQ(Outer().ToString(0), kDefaults);
  EXPECT_EQ(Outer().inner.ToString(4), "    inner {\n      depth = 3\n    }\n");
}

TEST(ConfigMap, ReadsKeysAndMarksWhatTheTextSet) {
  // 4000000000 is above the largest int but fits an unsigned int. mode takes Slow from "Slow
  // Fast". _under is set to its default and still gets the mark. NUMBER, unknown and other match
  // no key and are ignored.
  const Outer map = Read(
      "text: 12\nflag: true\nnumber: 0x10\ncount: 4000000000\nmode: Slow Fast\n_under: 1\n"
      "inner: {depth: 9, other: 1}\nNUMBER: 3\nunknown: [1]\n");
  EXPECT_EQ(map.ToString(0),
            "Outer {\n"
            "  _under = 1 *\n"
            "  a_aliased = 16 *\n"
            "  count = 4000000000 *\n"
            "  flag = true *\n"
            "  mode = Slow *\n"
            "  number = 16 *\n"
            "  text = '12' *\n"
            "  inner {\n"
            "    depth = 9 *\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(static_cast<std::string>(map.text), "12");
  EXPECT_TRUE(map.flag);
  EXPECT_EQ(static_cast<int>(map.number), 16);
  EXPECT_EQ(static_cast<unsigned int>(map.count), 4000000000u);
  EXPECT_EQ(static_cast<Mode>(map.mode), Mode::Slow);
  // The second option named "flag" never registered, so nothing read it.
  EXPECT_EQ(static_cast<int>(map.shadow), 5);
}

TEST(ConfigMap, AnEmptyOrNonMapNestedEntryKeepsDefaults) {
  for (const char* text : {"inner:", "inner: [1, 2]", "other: 1", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Read(text).ToString(0), kDefaults);
  }
  EXPECT_THROW(Read("inner: 3"), YAML::BadSubscript);
}

TEST(ConfigMap, ConversionFailures) {
  EXPECT_THROW(Read("number:"), YAML::TypedBadConversion<int>);
  EXPECT_THROW(Read("number: 1.5"), YAML::TypedBadConversion<int>);
  EXPECT_THROW(Read("count: -1"), YAML::TypedBadConversion<unsigned int>);
  EXPECT_THROW(Read("flag: maybe"), YAML::TypedBadConversion<bool>);
  EXPECT_THROW(Read("text: [a]"), YAML::TypedBadConversion<std::string>);
  EXPECT_THROW(Read("text:"), YAML::TypedBadConversion<std::string>);
  EXPECT_THROW(Read("mode:"), YAML::TypedBadConversion<std::string>);
  // slow is a valid string, so yaml-cpp converts it; matching it to a mode then fails, hence the
  // different exception type.
  EXPECT_THROW(Read("mode: slow"), std::invalid_argument);
  EXPECT_THROW(Read("inner: {depth: x}"), YAML::TypedBadConversion<int>);
}

TEST(ConfigMap, AFailureKeepsWhatWasReadBefore) {
  Outer map;
  // count is read before flag and text after it, in name order.
  EXPECT_THROW(map.ParseYaml(YAML::Load("count: 5\nflag: maybe\ntext: y")), YAML::TypedBadConversion<bool>);
  // Nothing is rolled back: a map whose ParseYaml threw can hold a mixture of new and old values.
  EXPECT_EQ(static_cast<unsigned int>(map.count), 5u);
  EXPECT_EQ(static_cast<std::string>(map.text), "x");
}

TEST(ConfigMap, MandatoryNeedsTheKeyWhateverItsValue) {
  EXPECT_THROW(
      {
        try {
          Outer().number.CheckMandatory();
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Mandatory config option number has not been set.");
          throw;
        }
      },
      std::invalid_argument);
  // 7 is also the default; the check asks whether the key was present, not whether the value
  // changed.
  EXPECT_NO_THROW(Read("number: 7").number.CheckMandatory());
}

TEST(ConfigMap, CopiesOutliveTheirSourceAndAssignmentKeepsOwnMembers) {
  auto source = std::make_unique<Outer>();
  source->ParseYaml(YAML::Load("number: 9\ninner: {depth: 4}"));
  const std::string printed = source->ToString(0);
  Outer copy(*source);
  Outer assigned;
  assigned = *source;
  source.reset();
  EXPECT_EQ(copy.ToString(0), printed);
  EXPECT_EQ(assigned.ToString(0), printed);
  // Reading a copy changes the copy's own members.
  copy.ParseYaml(YAML::Load("number: 1\ninner: {depth: 2}"));
  EXPECT_EQ(static_cast<int>(copy.number), 1);
  EXPECT_EQ(static_cast<int>(copy.inner.depth), 2);
  EXPECT_EQ(static_cast<int>(assigned.inner.depth), 4);
}

TEST(ConfigMap, EveryReadOfADeprecatedOptionWarns) {
  Outer map;
  ConfigOption<int> old{&map, "old", 4, "", false, true};
  ::testing::internal::CaptureStderr();
  // Each conversion to int is one read and logs one warning, so these two lines must leave the
  // text twice.
  const int first = old;
  const int second = old;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first + second, 8);
  const std::string warning = "Config option 'old' is deprecated and will be removed in future releases";
  const size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(warning, at + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace ruvo

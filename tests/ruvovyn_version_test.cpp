/*
 * Pins the version text to the release prefix followed by exactly seven lowercase hex digits, and
 * checks that GetRuvovynVersionStr and RuvoVynVersionInternal::AsString return the same string.
 */
#include "ruvovyn_version.h"

#include <gtest/gtest.h>

#include <string>

namespace ruvo {
namespace {

TEST(Version, TextNamesTheReleaseAndASevenCharacterCommit) {
  const std::string prefix = "ruvo-vyn v1.3.1+git=";
  const std::string text = GetRuvovynVersionStr();
  ASSERT_EQ(text.size(), prefix.size() + 7) << text;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.substr(prefix.size()).find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  EXPECT_EQ(RuvoVynVersionInternal::AsString(), text);
}

}  // namespace
}  // namespace ruvo

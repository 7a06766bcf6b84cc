/*
 * Checks two executors that run no program. One copies bytes between two of the caller's buffers,
 * told by a source index, a destination index and a byte count; the other throws when run.
 */
#include "runtime/empty_executor.h"
#include "runtime/ip_executor.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace ruvo::execute {
namespace {

TEST(EmptyExecutor, CopiesTheStoredByteCount) {
  std::array<uint8_t, 16> out{}, in{};
  std::iota(in.begin(), in.end(), 1);
  std::vector<void*> buffers{out.data(), in.data()};
  // The source is buffer 1 and the destination buffer 0, so out receives 1 to 12 and its last four
  // bytes stay 0.
  const ExecutorMetrics m = EmptyExecutor({1, 0, 12}).Run("any", buffers);
  EXPECT_EQ(m.AsString(), "");
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 12 ? i + 1 : 0) << i;
}

TEST(EmptyExecutor, RefusesBadIdentitiesBeforeCopying) {
  std::array<uint8_t, 4> a{9, 9, 9, 9}, b{};
  std::vector<void*> two{a.data(), b.data()};
  std::vector<void*> one{a.data()};
  try {
    // Both 5 and 7 lie outside the single buffer; the message has to name the source, 5.
    EmptyExecutor({5, 7, 4}).Run("f", one);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("index 5"), std::string::npos) << e.what();
  }
  EXPECT_THROW(EmptyExecutor({0, 1, 4}).Run("f", one), std::out_of_range);
  EXPECT_THROW(EmptyExecutor({0, 1, -1}).Run("f", two), std::invalid_argument);
  std::vector<void*> with_null{a.data(), nullptr};
  EXPECT_THROW(EmptyExecutor({0, 1, 4}).Run("f", with_null), std::invalid_argument);
  EXPECT_EQ(b, (std::array<uint8_t, 4>{}));
}

TEST(IpExecutor, AlwaysRefuses) {
  std::vector<void*> none;
  try {
    IpExecutor{}.Run("f", none);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Attempted to launch IP execution but ruvo-vyn library is built for CPU only targets.");
  }
}

}  // namespace
}  // namespace ruvo::execute

#include "interpreter/omp_thread_count.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <omp.h>

namespace ruvo::execute::interpreter {
namespace {

// A run that throws while the count is changed must not leave the host's
// later parallel regions on the changed count.
TEST(OmpThreadCount, GivesTheCountBackOnReturnAndWhenTheRunThrows) {
  const int host = omp_get_max_threads();
  omp_set_num_threads(3);
  {
    const OmpThreadCount one(1);
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  EXPECT_EQ(omp_get_max_threads(), 3);
  EXPECT_THROW(
      {
        const OmpThreadCount two(2);
        EXPECT_EQ(omp_get_max_threads(), 2);
        throw std::runtime_error("primitive failed");
      },
      std::runtime_error);
  EXPECT_EQ(omp_get_max_threads(), 3);
  omp_set_num_threads(host);
}

}  // namespace
}  // namespace ruvo::execute::interpreter

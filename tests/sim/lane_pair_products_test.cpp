#include "sim/lane_pair_products.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ruvo::sim::detail {
namespace {

// Every instruction set against the sums written out, on lane counts that
// take the wide, narrow and plain blocks, output counts with and without a
// tail below the block of four, and taps that share input pixels. Values
// span the bytes of both signs and the weights' extremes, so a lost sign
// or a swapped pair half shows.
TEST(LanePairProducts, EverySetGivesTheWrittenOutSums) {
  uint32_t state = 7;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (const KernelIsa isa : execute::interpreter::AvailableKernelIsas()) {
    for (const int64_t lanes : {2, 6, 16, 32, 48, 64}) {
      for (const int64_t outputs : {1, 4, 7}) {
        for (const int64_t taps : {1, 3}) {
          SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + ", lanes " + std::to_string(lanes) +
                       ", outputs " + std::to_string(outputs) + ", taps " + std::to_string(taps));
          const int64_t pixels = 5;
          std::vector<int16_t> tile(pixels * lanes);
          for (auto& v : tile) v = static_cast<int16_t>(static_cast<int32_t>(next() >> 23) - 128);  // [-128, 383]
          std::vector<int8_t> w(taps * lanes * lanes);  // [k][c][n]
          for (auto& v : w) v = static_cast<int8_t>(next() >> 24);
          w[0] = -128;
          w[1] = 127;
          std::vector<uint32_t> packed(taps * (lanes / 2) * lanes);
          for (int64_t k = 0; k < taps; ++k) {
            for (int64_t c = 0; c < lanes; c += 2) {
              for (int64_t n = 0; n < lanes; ++n) {
                packed[(k * (lanes / 2) + c / 2) * lanes + n] =
                    WeightPair(w[(k * lanes + c) * lanes + n], w[(k * lanes + c + 1) * lanes + n]);
              }
            }
          }
          std::vector<int32_t> offsets(outputs * taps);
          for (auto& o : offsets) o = static_cast<int32_t>(next() % pixels * lanes);
          std::vector<uint32_t> got(outputs * lanes), want(outputs * lanes);
          for (int64_t i = 0; i < outputs * lanes; ++i) got[i] = want[i] = next();
          for (int64_t p = 0; p < outputs; ++p) {
            for (int64_t k = 0; k < taps; ++k) {
              for (int64_t c = 0; c < lanes; ++c) {
                for (int64_t n = 0; n < lanes; ++n) {
                  want[p * lanes + n] += static_cast<uint32_t>(int32_t{tile[offsets[p * taps + k] + c]} *
                                                               int32_t{w[(k * lanes + c) * lanes + n]});
                }
              }
            }
          }
          AddLanePairProducts(isa, tile.data(), offsets.data(), outputs, taps, packed.data(), lanes, got.data());
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}

// Every instruction set against the words written out, with position and
// lane counts that end inside a block of eight or fill it, odd lane counts
// (whose sums have one lane more), adding and overwriting.
TEST(LanePairProducts, SumsReachTheLanesAlikeInEverySet) {
  uint32_t state = 11;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (const KernelIsa isa : execute::interpreter::AvailableKernelIsas()) {
    for (const int64_t channels : {5, 8, 15, 16, 64}) {
      for (const int64_t outputs : {1, 8, 13, 17}) {
        for (const bool overwrite : {false, true}) {
          SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + ", channels " + std::to_string(channels) +
                       ", outputs " + std::to_string(outputs) + (overwrite ? ", overwrite" : ""));
          const int64_t lanes = channels + channels % 2;
          std::vector<uint32_t> sums(outputs * lanes);
          for (auto& v : sums) v = next();
          // Each lane with a word before and after the positions, which stay.
          std::vector<std::vector<int32_t>> got(channels, std::vector<int32_t>(outputs + 2));
          for (auto& lane : got) {
            for (auto& v : lane) v = static_cast<int32_t>(next());
          }
          auto want = got;
          std::vector<int32_t*> to;
          for (auto& lane : got) to.push_back(lane.data() + 1);
          for (int64_t n = 0; n < channels; ++n) {
            for (int64_t p = 0; p < outputs; ++p) {
              const uint32_t before = overwrite ? 0 : static_cast<uint32_t>(want[n][p + 1]);
              want[n][p + 1] = static_cast<int32_t>(before + sums[p * lanes + n]);
            }
          }
          AddSumsToLanes(isa, sums.data(), outputs, lanes, channels, to.data(), overwrite);
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ruvo::sim::detail

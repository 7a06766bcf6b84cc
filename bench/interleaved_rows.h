#pragma once
// The rows of a benchmark against a timing peer: every shape at batch 1 and
// 8 on one and four threads, each summed up by the min and median of times
// taken in turn with the peer's.

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct Stats {
  double min, median;
};

inline Stats Summary(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

// The title line and the column heads, the peer's first column named `peer`.
inline void PrintHeading(const char* title, int repeats, int name_width, const char* peer) {
  std::printf("%s, %d interleaved repetitions, times in us\n", title, repeats);
  std::printf("%-*s %5s %3s | %9s %9s | %9s %9s | %6s %6s\n", name_width, "shape", "batch", "thr", "interp min",
              "median", peer, "median", "min x", "med x");
}

// Calls row(shape, batch, threads) under that OpenMP limit for every row the
// command line keeps; its arguments, both optional: only the shapes whose
// name contains the first, only the thread count of the second.
template <typename Shape, size_t N, typename Row>
void ForEachRow(int argc, char** argv, const Shape (&shapes)[N], Row&& row) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int only_threads = argc > 2 ? std::atoi(argv[2]) : 0;
  for (const int threads : {1, 4}) {
    if (only_threads != 0 && threads != only_threads) continue;
    omp_set_num_threads(threads);
    for (const Shape& s : shapes) {
      if (std::string(s.name).find(only) == std::string::npos) continue;
      for (const int32_t batch : {1, 8}) row(s, batch, threads);
    }
  }
}

/*
 * Covers the kernel greedily with rectangles, largest fitting first, and numbers them in the order
 * they are placed. The constructor first paints the numbers into kernel_map, then reads each
 * rectangle's corners back from the map, and finally multiplies out the weight bytes. The pass
 * index, the weight offsets and the map all rest on that numbering, so a change to the candidate
 * order or to the order of points changes the whole layout.
 */
#include "virtual/params/small_channels_params.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ruvo::compile {
namespace {

struct Rect {
  int h;
  int w;
  int area;
};

struct Point {
  int row;
  int col;
};

// Largest first; within one area the non-squares (quotient 0) before the
// squares (quotient 1). The order among equal candidates is what libstdc++'s
// std::sort leaves, and the layouts depend on it.
bool Precedes(const Rect& a, const Rect& b) {
  if (a.area != b.area) return a.area > b.area;
  return std::min(a.h, a.w) / std::max(a.h, a.w) < std::min(b.h, b.w) / std::max(b.h, b.w);
}

std::vector<Rect> Candidates(int n) {
  std::vector<Rect> rects;
  for (int i = 1; i <= n; ++i) {
    for (int j = i; j <= n; ++j) {
      // 1x1 is left out because the constructor falls back to it when nothing larger fits; for n =
      // 1 the list is empty. Squares are pushed twice, which also feeds into the order std::sort
      // leaves among ties.
      if (i * j > n || (i == 1 && j == 1)) continue;
      rects.push_back({i, j, i * j});
      rects.push_back({j, i, i * j});
    }
  }
  std::sort(rects.begin(), rects.end(), Precedes);
  return rects;
}

void Require(bool ok, const std::string& what, int value) {
  if (!ok) throw std::invalid_argument("Small-channel split: " + what + ", got " + std::to_string(value));
}

}  // namespace

SmallChannelsParameters::SmallChannelsParameters(int kernel_h, int kernel_w, int lane_offset,
                                                 int in_channels, int out_channels,
                                                 const vyn::Arch& arch)
    : kernel_h(kernel_h),
      kernel_w(kernel_w),
      in_channels(in_channels),
      out_channels(out_channels),
      points_per_pass(0),
      num_sub_kernels(0),
      point_lanes(0),
      weight_size(0),
      arch(arch) {
  Require(kernel_h >= 1, "kernel height must be at least 1", kernel_h);
  Require(kernel_w >= 1, "kernel width must be at least 1", kernel_w);
  Require(in_channels >= 0, "input channels must not be negative", in_channels);
  Require(out_channels >= 0, "output channels must not be negative", out_channels);
  Require(arch.channels >= 1, "Arch channels must be at least 1", arch.channels);
  Require(arch.data_row_merge >= 1 && arch.data_row_merge <= arch.channels,
          "Arch data_row_merge must lie in 1 to channels", arch.data_row_merge);
  const int ch = arch.channels;
  // At least 1, because data_row_merge was checked to lie in 1 to channels.
  points_per_pass = ch / arch.data_row_merge;
  point_lanes = arch.data_row_merge - lane_offset;
  kernel_map.assign(kernel_h, std::vector<int>(kernel_w, 0));

  const std::vector<Rect> candidates = Candidates(points_per_pass);
  std::vector<Point> stack{{0, 0}};
  int id = 1;
  // With 4 points per pass, a 3x3 kernel gets a 2x2 at (0,0), a 3x1 at (0,2) and a 1x2 at (2,0),
  // so the map reads 1 1 2, 1 1 2, 3 3 2.
  while (!stack.empty()) {
    const Point p = stack.back();
    stack.pop_back();
    // Measuring only the column and the row through p is enough. Points are taken in order of row,
    // so an earlier rectangle reaching into this area would start at or above p.row and also block
    // p's row.
    int free_h = 0;
    while (p.row + free_h < kernel_h && kernel_map[p.row + free_h][p.col] == 0) ++free_h;
    int free_w = 0;
    while (p.col + free_w < kernel_w && kernel_map[p.row][p.col + free_w] == 0) ++free_w;
    if (free_h == 0 || free_w == 0) continue;  // a second copy of a point already taken
    Rect r{1, 1, 1};
    for (const Rect& c : candidates) {
      if (c.h <= free_h && c.w <= free_w) {
        r = c;
        break;
      }
    }
    for (int y = p.row; y < p.row + r.h; ++y) {
      for (int x = p.col; x < p.col + r.w; ++x) kernel_map[y][x] = id;
    }
    if (p.row + r.h < kernel_h) stack.push_back({p.row + r.h, p.col});
    if (p.col + r.w < kernel_w) stack.push_back({p.row, p.col + r.w});
    // The next point taken is the free one with the smallest row, then column.
    std::sort(stack.begin(), stack.end(), [](const Point& a, const Point& b) {
      return a.row != b.row ? a.row > b.row : a.col > b.col;
    });
    ++id;
  }
  num_sub_kernels = id - 1;

  for (int k = 1; k <= num_sub_kernels; ++k) {
    int top = -1, left = -1, bottom = -1, right = -1;
    for (int y = 0; y < kernel_h; ++y) {
      for (int x = 0; x < kernel_w; ++x) {
        if (kernel_map[y][x] != k) continue;
        // The scan goes row by row over a filled rectangle, so the first hit is its top left
        // corner and the last hit its bottom right.
        if (top < 0) top = y, left = x;
        bottom = y, right = x;
      }
    }
    int weight_offset = 0;
    Require(!__builtin_mul_overflow(k - 1, ch, &weight_offset), "weight offset exceeds the int range", k - 1);
    sub_kernels[k - 1] = {bottom - top + 1, right - left + 1, top, left, bottom, right, weight_offset};
  }

  int bytes = 0;
  // The chain stops at the first overflow, so no later factor multiplies a wrapped value. The
  // divisions count whole blocks: 16 inputs and 16 outputs with ch = 16 and 3 sub-kernels give 1 *
  // 1 * 3 * 16 * 16 = 768 bytes, while a channel count below ch gives 0.
  const bool overflow = __builtin_mul_overflow(in_channels / ch, out_channels / ch, &bytes) ||
                        __builtin_mul_overflow(bytes, num_sub_kernels, &bytes) ||
                        __builtin_mul_overflow(bytes, ch, &bytes) ||
                        __builtin_mul_overflow(bytes, ch, &bytes);
  Require(!overflow, "weights exceed the int range", num_sub_kernels);
  weight_size = bytes;
}

}  // namespace ruvo::compile

#pragma once
// How the kernel of a small-channel convolution is cut into passes: its
// points are grouped into rectangles (sub-kernels) of at most channels /
// data_row_merge points, and each pass runs one sub-kernel with its points
// side by side in the lanes. The weight layout, the emission, the latency
// model and the translators each rebuild this record from the same
// arguments, so they agree without storing it.

#include <map>
#include <vector>

#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

struct SmallChannelsParameters {
  struct SubKernel {
    int height;
    int width;
    int top;
    int left;
    int bottom;
    int right;
    int weight_offset;  // index * channels
  };

  // Throws std::invalid_argument for a kernel side below 1, Arch channels
  // below 1, data_row_merge below 1 or above channels, or a weight size
  // beyond the int range. The record keeps a reference to `arch`.
  SmallChannelsParameters(int kernel_h, int kernel_w, int lane_offset, int in_channels,
                          int out_channels, const vyn::Arch& arch);

  int kernel_h;
  int kernel_w;
  int in_channels;
  int out_channels;
  int points_per_pass;
  int num_sub_kernels;
  int point_lanes;
  // Bytes of the layout: one channels x channels block per sub-kernel and
  // whole (input, output) block pair.
  int weight_size;
  // The 1-based sub-kernel owning each kernel point, row by row.
  std::vector<std::vector<int>> kernel_map;
  // By 0-based pass index.
  std::map<int, SubKernel> sub_kernels;
  const vyn::Arch& arch;
};

}  // namespace ruvo::compile

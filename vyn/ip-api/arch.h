#pragma once
// One instance of the accelerator: its 31 parameters, the memory sizes and
// instruction field widths derived from them, and the architecture text that
// names a preset or gives the parameters key by key.

#include <cstdint>
#include <optional>
#include <string>

namespace YAML {
class Node;
}  // namespace YAML

namespace ruvo::vyn {

struct Arch {
  enum MemoryPorting : int32_t {
    OnePort = 0,
    TrueDual = 1,
    SimpleDual = 2,
  };

  enum WeightLoadingDirection : int32_t {
    Horizontal = 0,
    Vertical = 1,
  };

  // The parameters, in declaration order.
  int32_t channels;
  int32_t a_width;
  int32_t acc_width;
  int32_t w_width;
  int32_t data_mem_banks;
  int32_t data_mem_bank_size;
  int32_t weight_mem_banks;
  int32_t weight_mem_bank_size;
  int32_t acc_mem_bank_size;
  int32_t max_tile_height;
  int32_t max_tile_width;
  int32_t max_kernel_side;
  int32_t max_pad;
  int32_t max_stride;
  int32_t max_pool_window_side;
  int32_t max_image_width;
  int64_t max_data_buffer_size;
  int64_t max_weight_buffer_size;
  int32_t max_weight_count;
  int32_t axi_data_width;
  int32_t data_row_merge;
  int32_t num_data_targets;
  int32_t reduction_chain_length;
  int32_t convolution_unit_count;
  int32_t depthwise_conv_unit_count;
  int32_t act_unit_count;
  int32_t tile_load_unit_count;
  int32_t tile_store_unit_count;
  int32_t weight_load_unit_count;
  MemoryPorting memory_porting;
  WeightLoadingDirection weight_loading_direction;

  // Derived from the parameters by the constructor, in this order.
  int32_t acc_mem_banks_per_conv;
  int32_t acc_mem_banks;
  int32_t acc_mem_size;
  int32_t data_mem_size;
  int32_t weight_mem_size;
  int32_t data_mem_addr_bits;
  int32_t acc_mem_addr_bits;
  int32_t conv_acc_addr_bits;
  int32_t weight_mem_addr_bits;
  int32_t max_padded_tile_height;
  int32_t max_padded_tile_width;
  int32_t padded_tile_height_bits;
  int32_t padded_tile_width_bits;
  int32_t channels_bits;
  int32_t tile_height_bits;
  int32_t tile_width_bits;
  int32_t kernel_side_bits;
  int32_t pad_bits;
  int32_t pool_window_side_bits;
  int32_t data_buffer_addr_bits;
  int32_t weight_buffer_addr_bits;
  int32_t tile_stride_bits;
  int32_t image_width_bits;
  int32_t stride_bits;
  int32_t weight_count_bits;
  int32_t reduction_chain_bits;
  int32_t header_field_bits;

  // Parameters in the order the explicit keys are read: fields 1 to 20, the
  // six unit counts, memory_porting, data_row_merge, num_data_targets,
  // reduction_chain_length, weight_loading_direction. Throws
  // std::invalid_argument for a set no accelerator can have: act_unit_count
  // below 1, a buffer size below 1, or a derived sum or product beyond 31 bits.
  Arch(int32_t channels, int32_t a_width, int32_t acc_width, int32_t w_width, int32_t data_mem_banks,
       int32_t data_mem_bank_size, int32_t weight_mem_banks, int32_t weight_mem_bank_size,
       int32_t acc_mem_bank_size, int32_t max_tile_height, int32_t max_tile_width, int32_t max_kernel_side,
       int32_t max_pad, int32_t max_stride, int32_t max_pool_window_side, int32_t max_image_width,
       int64_t max_data_buffer_size, int64_t max_weight_buffer_size, int32_t max_weight_count,
       int32_t axi_data_width, int32_t convolution_unit_count, int32_t depthwise_conv_unit_count,
       int32_t act_unit_count, int32_t tile_load_unit_count, int32_t tile_store_unit_count,
       int32_t weight_load_unit_count, MemoryPorting memory_porting, int32_t data_row_merge,
       int32_t num_data_targets, int32_t reduction_chain_length, WeightLoadingDirection weight_loading_direction);

  // Reads an architecture text: `arch` naming a preset, or the 31 keys. A text
  // it cannot use is reported on standard output and gives an empty result;
  // only text that is not YAML at all throws (yaml-cpp's parser exception).
  static std::optional<Arch> FromString(const std::string& text);

  // Compares the 31 parameters; the derived fields follow from them.
  bool operator==(const Arch& other) const;
};

// The scalar text under key, or fallback when the key is absent. Throws
// YAML::TypedBadConversion<std::string> for an entry that is not a scalar,
// a null value included.
template <typename T>
T GetOptional(YAML::Node node, const char* key, T fallback);

// `memory_porting` of the root map ("TrueDual" when absent); throws
// std::invalid_argument for any other text than the three modes.
Arch::MemoryPorting ParseMemoryPorting(YAML::Node root);

// `weight_loading_direction` of the root map ("Horizontal" when absent);
// throws std::invalid_argument for any other text.
Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node root);

}  // namespace ruvo::vyn

namespace ruvo {

// True for the olvet1 chip variant: the parameters of preset "VYNT202L0002".
bool IsOlvet1(const vyn::Arch& arch);

}  // namespace ruvo

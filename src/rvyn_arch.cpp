/*
 * Answers questions about an architecture text by parsing it into an Arch and then testing its
 * variant or reading one field through a table of member pointers. The C++ functions let parser
 * exceptions through; the C entry points wrap them, turning null arguments and exceptions into
 * plain return codes. No state is kept between calls.
 */
#include "rvyn_arch.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <variant>

#include "vyn/ip-api/arch.h"

namespace ruvo {
namespace {

using vyn::Arch;

// Fields of Arch come in two integer widths, so the pointer is a variant; a new 32-bit or 64-bit
// parameter needs just a table row.
struct Parameter {
  std::string_view key;
  std::variant<int32_t Arch::*, int64_t Arch::*> field;
};

// The enum parameters and the derived fields are not offered.
constexpr Parameter kParameters[] = {
    {"channels", &Arch::channels},
    {"a_width", &Arch::a_width},
    {"acc_width", &Arch::acc_width},
    {"w_width", &Arch::w_width},
    {"data_mem_banks", &Arch::data_mem_banks},
    {"data_mem_bank_size", &Arch::data_mem_bank_size},
    {"weight_mem_banks", &Arch::weight_mem_banks},
    {"weight_mem_bank_size", &Arch::weight_mem_bank_size},
    {"acc_mem_bank_size", &Arch::acc_mem_bank_size},
    {"max_tile_height", &Arch::max_tile_height},
    {"max_tile_width", &Arch::max_tile_width},
    {"max_kernel_side", &Arch::max_kernel_side},
    {"max_pad", &Arch::max_pad},
    {"max_stride", &Arch::max_stride},
    {"max_pool_window_side", &Arch::max_pool_window_side},
    {"max_image_width", &Arch::max_image_width},
    {"max_data_buffer_size", &Arch::max_data_buffer_size},
    {"max_weight_buffer_size", &Arch::max_weight_buffer_size},
    {"max_weight_count", &Arch::max_weight_count},
    {"axi_data_width", &Arch::axi_data_width},
    {"data_row_merge", &Arch::data_row_merge},
    {"num_data_targets", &Arch::num_data_targets},
    {"reduction_chain_length", &Arch::reduction_chain_length},
    {"convolution_unit_count", &Arch::convolution_unit_count},
    {"depthwise_conv_unit_count", &Arch::depthwise_conv_unit_count},
    {"act_unit_count", &Arch::act_unit_count},
    {"tile_load_unit_count", &Arch::tile_load_unit_count},
    {"tile_store_unit_count", &Arch::tile_store_unit_count},
    {"weight_load_unit_count", &Arch::weight_load_unit_count},
};

}  // namespace

bool ArchSupportsOperator(const std::string& arch, const std::string& op) {
  const std::optional<Arch> parsed = Arch::FromString(arch);
  if (!parsed) return false;
  // Names are not checked against a list of operators: an unknown or misspelt one counts as
  // supported on every architecture that parses.
  return !IsOlvet1(*parsed) || op != "TransposedConv2d";
}

std::optional<std::string> QueryArchParameter(const std::string& arch, const std::string& key) {
  const std::optional<Arch> parsed = Arch::FromString(arch);
  if (!parsed) return std::nullopt;
  for (const Parameter& parameter : kParameters) {
    // The match is exact and case-sensitive.
    if (parameter.key != key) continue;
    // The lambda is instantiated for both pointer types, so a 64-bit field is printed without
    // narrowing.
    return std::visit([&](auto field) { return std::to_string((*parsed).*field); }, parameter.field);
  }
  return std::nullopt;
}

}  // namespace ruvo

int ArchSupportsOperator_Py(const char* arch, const char* op) {
  if (arch == nullptr || op == nullptr) return 0;
  try {
    return ruvo::ArchSupportsOperator(arch, op) ? 1 : 0;
  } catch (...) {
    // The caller cannot tell a failed parse from an unsupported operator: both give 0.
    return 0;
  }
}

namespace {

// No exception may reach the host: a null argument or any failure gives no value.
std::optional<std::string> QueryWithoutThrowing(const char* arch, const char* key) {
  if (arch == nullptr || key == nullptr) return std::nullopt;
  try {
    return ruvo::QueryArchParameter(arch, key);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

int QueryArchParameter_Py(const char* arch, const char* key, char* out, uint64_t out_len) {
  if (out == nullptr) return 1;
  // Queried before out is cleared, and held in an owned string, so the clearing cannot disturb the
  // input texts while they are read.
  const std::optional<std::string> value = QueryWithoutThrowing(arch, key);
  std::memset(out, 0, out_len);
  if (!value) return 1;
  // One byte stays back for the zero: with out_len 3, "1024" becomes "10" and the call still
  // returns 0. The guard matters because out_len - 1 would wrap to the largest uint64_t for a
  // length of 0, and the copy would then run past out.
  if (out_len > 0) std::memcpy(out, value->data(), std::min<uint64_t>(value->size(), out_len - 1));
  return 0;
}

/*
 * Turns an architecture description into an Arch whose derived sizes and bit widths are worked out
 * once, in the constructor. FromString parses the text, then takes the constructor's arguments
 * either from a row of a built-in table or key by key; both routes end in the same constructor and
 * so meet the same range checks. Failures on either route are thrown as exceptions, which
 * FromString turns into a printed message and an empty result. Equality looks at the parameters
 * alone, and IsOlvet1 uses it against a preset built through the same text route.
 */
#include "vyn/ip-api/arch.h"

#include <yaml-cpp/yaml.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "vyn/ip-api/math_helpers.h"

namespace ruvo::vyn {
namespace {

// The derived sizes are 32-bit fields; a parameter set whose sums or products
// do not fit is refused rather than wrapped.
[[noreturn]] void RefuseOverflow(const char* field) {
  // The name reported is that of the derived field being computed, not of the parameter that was
  // too large, so a message about acc_mem_size points at the values multiplied to get it.
  throw std::invalid_argument(std::string("architecture field ") + field + " does not fit in 31 bits");
}

// The builtin reports whether the exact sum fitted, so the check does not depend on signed
// overflow, which is undefined behaviour in C++.
int32_t Sum(const char* field, int32_t a, int32_t b) {
  int32_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) RefuseOverflow(field);
  return r;
}

// 65536 banks of 32768 give 2147483648, one more than int32_t can hold, so data_mem_size would be
// refused for that pair.
int32_t Product(const char* field, int32_t a, int32_t b) {
  int32_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) RefuseOverflow(field);
  return r;
}

// Taking 64 bits lets the same check serve the int32_t unit count and the int64_t buffer sizes
// without narrowing them first.
void RequirePositive(const char* field, int64_t value) {
  if (value < 1) throw std::invalid_argument(std::string(field) + " must be at least 1, got " + std::to_string(value));
}

// The six limits that come in three sets.
struct LimitSet {
  int32_t max_pad;
  int32_t max_stride;
  int32_t max_pool_window_side;
  int32_t max_image_width;
  // The buffer limits need 64 bits: two of the rows below use 4294967296, which is 2^32 and one
  // past the largest 32-bit unsigned value.
  int64_t max_data_buffer_size;
  int64_t max_weight_buffer_size;
};

// Rows are filled by position, so they must follow the member order of LimitSet. The second and
// third rows differ only in max_image_width, 32768 against 8192.
constexpr LimitSet kLimitSets[] = {
    {15, 4, 7, 2048, 1073741824, 536870912},
    {31, 32, 63, 32768, 4294967296, 4294967296},
    {31, 32, 63, 8192, 4294967296, 4294967296},
};

// What differs between presets; the rest is the same in every one.
struct Preset {
  // Matched by FromString as a whole, case-sensitive string. The first match wins, so a second row
  // with the same name would be unreachable.
  const char* name;
  int32_t channels;
  int32_t mem_banks;      // data and weight memory alike
  int32_t mem_bank_size;  // data and weight memory alike
  int32_t acc_mem_bank_size;
  // Must stay within 1 to 3: FromPreset subtracts one and indexes the table without a check.
  int limit_set;  // 1-based row of kLimitSets
  int32_t max_weight_count;
  int32_t axi_data_width;
  int32_t num_data_targets;
  int32_t reduction_chain_length;
  int32_t convolution_unit_count;
  // Zero is a valid value, meaning no separate depthwise units. The encoder looks at this to
  // choose the lock group of depthwise instructions.
  int32_t depthwise_conv_unit_count;
  // Divides the accumulator banks in the constructor, so a row with zero here would be refused
  // there.
  int32_t act_unit_count;
  int32_t tile_load_unit_count;
  int32_t tile_store_unit_count;
  int32_t weight_load_unit_count;
  Arch::MemoryPorting memory_porting;
  Arch::WeightLoadingDirection weight_loading_direction;
};

constexpr Arch::MemoryPorting kTrueDual = Arch::TrueDual;
constexpr Arch::MemoryPorting kOnePort = Arch::OnePort;
constexpr Arch::WeightLoadingDirection kHorizontal = Arch::Horizontal;
constexpr Arch::WeightLoadingDirection kVertical = Arch::Vertical;

// Compared in this order.
constexpr Preset kPresets[] = {
    {"VYNK101S0001", 32, 6, 8192, 512, 1, 7201, 128, 1, 1, 2, 2, 1, 1, 1, 2, kTrueDual, kHorizontal},
    {"VYNK102L0001", 64, 8, 8192, 512, 1, 14401, 256, 1, 1, 2, 2, 1, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK103S0001", 32, 6, 8192, 1024, 1, 7201, 128, 1, 1, 1, 1, 1, 1, 1, 2, kTrueDual, kHorizontal},
    {"VYNK104L0001", 64, 8, 8192, 512, 1, 14401, 256, 1, 1, 1, 1, 1, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK105L0001", 32, 16, 8192, 512, 1, 7201, 256, 1, 1, 6, 4, 2, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK102L0002", 64, 8, 8192, 512, 1, 14401, 256, 2, 2, 2, 0, 1, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK104L0002", 64, 8, 8192, 512, 1, 14401, 256, 1, 1, 1, 0, 1, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK105L0002", 32, 16, 8192, 512, 1, 7201, 256, 4, 6, 6, 0, 2, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK102L0003", 64, 8, 8192, 512, 2, 14401, 256, 2, 2, 2, 0, 1, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK104L0003", 64, 8, 8192, 512, 2, 14401, 256, 1, 1, 1, 0, 1, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK105L0003", 32, 16, 8192, 512, 2, 7201, 256, 4, 6, 6, 0, 2, 1, 1, 3, kTrueDual, kHorizontal},
    {"VYNK101S0002", 32, 6, 8192, 512, 1, 7201, 128, 1, 2, 2, 0, 1, 1, 1, 2, kTrueDual, kHorizontal},
    {"VYNK106L0001", 64, 8, 8192, 512, 2, 14401, 512, 2, 3, 3, 0, 1, 1, 1, 2, kTrueDual, kVertical},
    {"VYNT201L0001", 64, 24, 4096, 512, 1, 14401, 256, 4, 4, 4, 0, 4, 2, 2, 4, kOnePort, kHorizontal},
    {"VYNT202L0001", 64, 32, 4096, 512, 1, 14401, 256, 4, 6, 6, 0, 3, 2, 2, 4, kOnePort, kHorizontal},
    {"VYNT202L0002", 64, 32, 4096, 512, 3, 14401, 256, 6, 6, 6, 0, 3, 2, 2, 4, kOnePort, kHorizontal},
    {"VYNT203L0001", 64, 48, 4096, 512, 3, 14401, 256, 4, 4, 8, 0, 4, 2, 2, 4, kOnePort, kHorizontal},
};

// Expands a table row into the full argument list. Settings shared by the presets are the
// constants below; the six limits come from the row's limit set.
Arch FromPreset(const Preset& p) {
  constexpr int32_t kAWidth = 8, kAccWidth = 32, kWWidth = 8, kMaxTileSide = 64, kMaxKernelSide = 15,
                    kDataRowMerge = 8;
  // A row with limit_set 3 reads kLimitSets[2], the one with max_image_width 8192.
  const LimitSet& lim = kLimitSets[p.limit_set - 1];
  // The arguments are positional and nearly all integers, so two swapped ones would still compile.
  // The bank count and bank size are passed twice, for data and for weights: VYNT202L0002 gets 32
  // banks of 4096 for each, 131072 in both memories.
  return Arch(p.channels, kAWidth, kAccWidth, kWWidth, p.mem_banks, p.mem_bank_size, p.mem_banks, p.mem_bank_size,
              p.acc_mem_bank_size, kMaxTileSide, kMaxTileSide, kMaxKernelSide, lim.max_pad, lim.max_stride,
              lim.max_pool_window_side, lim.max_image_width, lim.max_data_buffer_size, lim.max_weight_buffer_size,
              p.max_weight_count, p.axi_data_width, p.convolution_unit_count, p.depthwise_conv_unit_count,
              p.act_unit_count, p.tile_load_unit_count, p.tile_store_unit_count, p.weight_load_unit_count,
              p.memory_porting, kDataRowMerge, p.num_data_targets, p.reduction_chain_length,
              p.weight_loading_direction);
}

// yaml-cpp's conversion to a signed 64-bit integer; a missing key fails it too.
int64_t Integer(YAML::Node root, const char* key) { return root[key].as<long>(); }

// The 32-bit fields keep the low 32 bits of what the text gives.
int32_t Integer32(YAML::Node root, const char* key) { return static_cast<int32_t>(Integer(root, key)); }

// The deprecated spelling wins when both keys are present, and a_width is then not read at all.
// The warning does not stop parsing.
int32_t ActivationWidth(YAML::Node root) {
  if (root["a_widht"].IsDefined()) {
    std::cout << " WARNING arch.yaml key '" << "a_widht" << "' has been deprecated." << std::endl;
    return Integer32(root, "a_widht");
  }
  return Integer32(root, "a_width");
}

// Every argument is a local so that the keys are read in order and reading
// stops at the first key that fails.
Arch FromExplicitKeys(YAML::Node root) {
  // Wider values are cut without an error: 4294967328 in the text becomes 32 here, and the
  // constructor sees only the cut value.
  const int32_t channels = Integer32(root, "channels");
  const int32_t a_width = ActivationWidth(root);
  const int32_t acc_width = Integer32(root, "acc_width");
  const int32_t w_width = Integer32(root, "w_width");
  const int32_t data_mem_banks = Integer32(root, "data_mem_banks");
  const int32_t data_mem_bank_size = Integer32(root, "data_mem_bank_size");
  const int32_t weight_mem_banks = Integer32(root, "weight_mem_banks");
  const int32_t weight_mem_bank_size = Integer32(root, "weight_mem_bank_size");
  const int32_t acc_mem_bank_size = Integer32(root, "acc_mem_bank_size");
  const int32_t max_tile_height = Integer32(root, "max_tile_height");
  const int32_t max_tile_width = Integer32(root, "max_tile_width");
  const int32_t max_kernel_side = Integer32(root, "max_kernel_side");
  const int32_t max_pad = Integer32(root, "max_pad");
  const int32_t max_stride = Integer32(root, "max_stride");
  const int32_t max_pool_window_side = Integer32(root, "max_pool_window_side");
  const int32_t max_image_width = Integer32(root, "max_image_width");
  // Read at full width because 4294967296, a limit the presets use, would become 0 if only its low
  // 32 bits were kept.
  const int64_t max_data_buffer_size = Integer(root, "max_data_buffer_size");
  const int64_t max_weight_buffer_size = Integer(root, "max_weight_buffer_size");
  const int32_t max_weight_count = Integer32(root, "max_weight_count");
  const int32_t axi_data_width = Integer32(root, "axi_data_width");
  const int32_t convolution_unit_count = Integer32(root, "convolution_unit_count");
  const int32_t depthwise_conv_unit_count = Integer32(root, "depthwise_conv_unit_count");
  const int32_t act_unit_count = Integer32(root, "act_unit_count");
  const int32_t tile_load_unit_count = Integer32(root, "tile_load_unit_count");
  const int32_t tile_store_unit_count = Integer32(root, "tile_store_unit_count");
  const int32_t weight_load_unit_count = Integer32(root, "weight_load_unit_count");
  // This key and weight_loading_direction may be left out, since their parsers supply a default.
  // The other 29 keys are required, and a missing one ends the parse with an exception.
  const Arch::MemoryPorting memory_porting = ParseMemoryPorting(root);
  const int32_t data_row_merge = Integer32(root, "data_row_merge");
  const int32_t num_data_targets = Integer32(root, "num_data_targets");
  const int32_t reduction_chain_length = Integer32(root, "reduction_chain_length");
  const Arch::WeightLoadingDirection weight_loading_direction = ParseWeightLoadingDirection(root);
  // The order follows the constructor's parameter list, not the struct: data_row_merge,
  // num_data_targets and reduction_chain_length come after memory_porting here but are declared
  // before the unit counts.
  return Arch(channels, a_width, acc_width, w_width, data_mem_banks, data_mem_bank_size, weight_mem_banks,
              weight_mem_bank_size, acc_mem_bank_size, max_tile_height, max_tile_width, max_kernel_side, max_pad,
              max_stride, max_pool_window_side, max_image_width, max_data_buffer_size, max_weight_buffer_size,
              max_weight_count, axi_data_width, convolution_unit_count, depthwise_conv_unit_count, act_unit_count,
              tile_load_unit_count, tile_store_unit_count, weight_load_unit_count, memory_porting, data_row_merge,
              num_data_targets, reduction_chain_length, weight_loading_direction);
}

}  // namespace

// The initializers follow the struct's declaration order, which is the order members are
// initialised in whatever the parameter order. In the body a name such as channels means the
// parameter, equal to the member by then, while the derived names are members. Later derived
// fields read earlier ones, so the assignments cannot be reordered freely.
Arch::Arch(int32_t channels, int32_t a_width, int32_t acc_width, int32_t w_width, int32_t data_mem_banks,
           int32_t data_mem_bank_size, int32_t weight_mem_banks, int32_t weight_mem_bank_size,
           int32_t acc_mem_bank_size, int32_t max_tile_height, int32_t max_tile_width, int32_t max_kernel_side,
           int32_t max_pad, int32_t max_stride, int32_t max_pool_window_side, int32_t max_image_width,
           int64_t max_data_buffer_size, int64_t max_weight_buffer_size, int32_t max_weight_count,
           int32_t axi_data_width, int32_t convolution_unit_count, int32_t depthwise_conv_unit_count,
           int32_t act_unit_count, int32_t tile_load_unit_count, int32_t tile_store_unit_count,
           int32_t weight_load_unit_count, MemoryPorting memory_porting, int32_t data_row_merge,
           int32_t num_data_targets, int32_t reduction_chain_length, WeightLoadingDirection weight_loading_direction)
    : channels(channels),
      a_width(a_width),
      acc_width(acc_width),
      w_width(w_width),
      data_mem_banks(data_mem_banks),
      data_mem_bank_size(data_mem_bank_size),
      weight_mem_banks(weight_mem_banks),
      weight_mem_bank_size(weight_mem_bank_size),
      acc_mem_bank_size(acc_mem_bank_size),
      max_tile_height(max_tile_height),
      max_tile_width(max_tile_width),
      max_kernel_side(max_kernel_side),
      max_pad(max_pad),
      max_stride(max_stride),
      max_pool_window_side(max_pool_window_side),
      max_image_width(max_image_width),
      max_data_buffer_size(max_data_buffer_size),
      max_weight_buffer_size(max_weight_buffer_size),
      max_weight_count(max_weight_count),
      axi_data_width(axi_data_width),
      data_row_merge(data_row_merge),
      num_data_targets(num_data_targets),
      reduction_chain_length(reduction_chain_length),
      convolution_unit_count(convolution_unit_count),
      depthwise_conv_unit_count(depthwise_conv_unit_count),
      act_unit_count(act_unit_count),
      tile_load_unit_count(tile_load_unit_count),
      tile_store_unit_count(tile_store_unit_count),
      weight_load_unit_count(weight_load_unit_count),
      memory_porting(memory_porting),
      weight_loading_direction(weight_loading_direction) {
  // act_unit_count divides, and at least 1 also keeps INT32_MIN / -1 away.
  RequirePositive("act_unit_count", act_unit_count);
  // The buffer sizes go straight into Log2Ceil further down, so values below 1 are stopped before
  // any derived field is computed.
  RequirePositive("max_data_buffer_size", max_data_buffer_size);
  RequirePositive("max_weight_buffer_size", max_weight_buffer_size);

  // Fixed for every architecture; the bank total and conv_acc_addr_bits both build on it.
  acc_mem_banks_per_conv = 2;
  // The units of both kinds are added, doubled, then divided among the act units. VYNK105L0001 has
  // 6 + 4 units and 2 act units, so 2 * 10 / 2 = 10 banks. The division truncates, and since it
  // comes after the product, the product itself must fit in 31 bits even when the quotient would
  // be small.
  acc_mem_banks =
      Product("acc_mem_banks", acc_mem_banks_per_conv,
              Sum("acc_mem_banks", convolution_unit_count, depthwise_conv_unit_count)) /
      act_unit_count;
  // Needs acc_mem_banks from the step above: for VYNK105L0001, 512 * 10 = 5120.
  acc_mem_size = Product("acc_mem_size", acc_mem_bank_size, acc_mem_banks);
  data_mem_size = Product("data_mem_size", data_mem_banks, data_mem_bank_size);
  weight_mem_size = Product("weight_mem_size", weight_mem_banks, weight_mem_bank_size);
  data_mem_addr_bits = Log2Ceil(data_mem_size);
  acc_mem_addr_bits = Log2Ceil(acc_mem_size);
  // Covers the banks of a single convolution unit, not the whole accumulator memory: a bank size
  // of 512 gives Log2Ceil(1024).
  conv_acc_addr_bits = Log2Ceil(Product("conv_acc_addr_bits", acc_mem_bank_size, acc_mem_banks_per_conv));
  weight_mem_addr_bits = Log2Ceil(weight_mem_size);
  // Two checked additions, so neither step can wrap. With max_tile_height 64 and max_pad 15 the
  // result is 80; with max_pad 31 it is 96.
  max_padded_tile_height = Sum("max_padded_tile_height", Sum("max_padded_tile_height", max_tile_height, max_pad), 1);
  max_padded_tile_width = Sum("max_padded_tile_width", Sum("max_padded_tile_width", max_tile_width, max_pad), 1);
  padded_tile_height_bits = Log2Ceil(max_padded_tile_height) + 1;
  padded_tile_width_bits = Log2Ceil(max_padded_tile_width) + 1;
  channels_bits = Log2Ceil(channels) + 1;
  // Adding one makes the argument the number of values from 0 up to the limit: a limit of 64
  // passes 65.
  tile_height_bits = Log2Ceil(Sum("tile_height_bits", max_tile_height, 1));
  tile_width_bits = Log2Ceil(Sum("tile_width_bits", max_tile_width, 1));
  kernel_side_bits = Log2Ceil(max_kernel_side) + 1;
  pad_bits = Log2Ceil(Sum("pad_bits", max_pad, 1)) + 1;
  pool_window_side_bits = Log2Ceil(Sum("pool_window_side_bits", max_pool_window_side, 1));
  data_buffer_addr_bits = Log2Ceil(max_data_buffer_size);
  weight_buffer_addr_bits = Log2Ceil(max_weight_buffer_size);
  // Derived from the same limit as image_width_bits, so the two are equal.
  tile_stride_bits = Log2Ceil(max_image_width);
  image_width_bits = Log2Ceil(max_image_width);
  stride_bits = Log2Ceil(Sum("stride_bits", max_stride, 1)) + 1;
  weight_count_bits = Log2Ceil(max_weight_count);
  reduction_chain_bits = Log2Up(reduction_chain_length);
  // EncodeProgram sizes the image header from this and refuses a value that leaves less than 8
  // bytes per unit.
  header_field_bits = 32;
}

// The tuples hold references, so nothing is copied, and comparison stops at the first difference.
// A parameter added to the struct must be added to this list too, or architectures differing in it
// alone would compare equal.
bool Arch::operator==(const Arch& other) const {
  const auto parameters = [](const Arch& a) {
    return std::tie(a.channels, a.a_width, a.acc_width, a.w_width, a.data_mem_banks, a.data_mem_bank_size,
                    a.weight_mem_banks, a.weight_mem_bank_size, a.acc_mem_bank_size, a.max_tile_height,
                    a.max_tile_width, a.max_kernel_side, a.max_pad, a.max_stride, a.max_pool_window_side,
                    a.max_image_width, a.max_data_buffer_size, a.max_weight_buffer_size, a.max_weight_count,
                    a.axi_data_width, a.data_row_merge, a.num_data_targets, a.reduction_chain_length,
                    a.convolution_unit_count, a.depthwise_conv_unit_count, a.act_unit_count,
                    a.tile_load_unit_count, a.tile_store_unit_count, a.weight_load_unit_count, a.memory_porting,
                    a.weight_loading_direction);
  };
  return parameters(*this) == parameters(other);
}

// The definition lives in this source file, so other files can use only the instantiations named
// below it.
template <typename T>
T GetOptional(YAML::Node node, const char* key, T fallback) {
  const YAML::Node entry = node[key];
  if (!entry.IsDefined()) return fallback;
  // yaml-cpp would turn a null value into the text "null"; a null is no value.
  if (!entry.IsScalar()) throw YAML::TypedBadConversion<T>(entry.Mark());
  // For strings this is the scalar's text as written, so a memory_porting of 1 arrives as "1" and
  // is then refused by ParseMemoryPorting instead of being taken as an enum value.
  return entry.as<T>();
}

// A call from another source file with a different T needs its own line here, or it will not link.
template std::string GetOptional<std::string>(YAML::Node node, const char* key, std::string fallback);

// The match is exact and case-sensitive, so "trueDual" throws. The default passes through the same
// comparisons as text from the file.
Arch::MemoryPorting ParseMemoryPorting(YAML::Node root) {
  const std::string s = GetOptional<std::string>(root, "memory_porting", "TrueDual");
  if (s == "SimpleDual") return Arch::SimpleDual;
  if (s == "OnePort") return Arch::OnePort;
  if (s == "TrueDual") return Arch::TrueDual;
  throw std::invalid_argument("incorrect memory porting mode: " + s);
}

Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node root) {
  const std::string s = GetOptional<std::string>(root, "weight_loading_direction", "Horizontal");
  if (s == "Horizontal") return Arch::Horizontal;
  if (s == "Vertical") return Arch::Vertical;
  throw std::invalid_argument("incorrect weight memory loading direction: " + s);
}

// Parsing runs outside the try block, so a syntax error from yaml-cpp reaches the caller, while
// errors from reading keys or from the constructor are reported and swallowed.
std::optional<Arch> Arch::FromString(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  // Text can be valid YAML and still fail here: a bare word, a list or an empty document is not a
  // map.
  if (!root.IsMap()) {
    std::cout << "ERROR parsing architecture: string '" << text << "' does not have YAML format." << std::endl;
    return std::nullopt;
  }
  try {
    const std::string name = GetOptional<std::string>(root, "arch", "");
    for (const Preset& preset : kPresets) {
      // A matching preset settles the result; other keys in the text are ignored, so they cannot
      // override single parameters.
      if (name == preset.name) return FromPreset(preset);
    }
    // An unknown preset name is not reported as such. The explicit keys are tried instead, and a
    // text holding nothing else then fails on channels, the first one read.
    return FromExplicitKeys(root);
  } catch (const std::exception& e) {
    std::cout << " ERROR: caught exception during arch parsing: " << e.what() << std::endl;
    return std::nullopt;
  }
}

}  // namespace ruvo::vyn

namespace ruvo {

// Compares values, not names: an architecture spelled out key by key with the same 31 parameters
// also counts. VYNT202L0001 does not, as its limit set and num_data_targets differ.
bool IsOlvet1(const vyn::Arch& arch) {
  // Built on the first call and reused afterwards. If the preset were renamed or removed, value()
  // would throw std::bad_optional_access.
  static const vyn::Arch kOlvet1 = vyn::Arch::FromString("arch: \"VYNT202L0002\"").value();
  return arch == kOlvet1;
}

}  // namespace ruvo

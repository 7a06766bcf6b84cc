#pragma once
// The instruction layouts of the six unit kinds as tables over the
// architecture's widths. Each enum names the fields of one layout in their
// bit order; the two instruction sets differ only in the widths of SetWidths.

#include <cstdint>

#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/bit_layout.h"

namespace ruvo::vyn {

// The few widths in which the olvet1 set differs from the vyn set.
struct SetWidths {
  int32_t conv_mode_bits;          // vyn 2 (it has a transposed mode), olvet1 1
  int32_t activation_enable_bits;  // olvet1 only: 1
  int32_t activation_type_bits;    // vyn 4, olvet1 2
  int32_t requantize_enable_bits;  // olvet1 only: 1
  int32_t pattern_selector_bits;   // vyn 4, olvet1 2
};

enum class ConvField {
  kMode, kLockGroup, kOutputAddr, kOutputHeight, kOutputWidth, kInputAddr, kDOrd, kDCount,
  kInputHeight, kInputWidth, kInputStride, kTopPad, kLeftPad, kWeightAddr, kWOrd, kWCount,
  kKernelHeight, kKernelWidth, kYStride, kXStride, kAccumulate, kZeroPoint, kSignedInput,
  kIsSmall, kWaitForIdle, kChainPosition, kReductMode, kReductSyncFix, kDecs, kIncs,
};

enum class TileField {
  kLocalAddrCount, kLocalAddr, kDdrOffset, kTileHeight, kTileWidth, kTileDepth, kLocalStride,
  kStride, kLoadDuplicate, kStoreDuplicate, kDecs, kIncs,
};

enum class LoadWeightField { kDestAddrCount, kDestAddr, kDdrOffset, kCount, kDecs, kIncs };

enum class BiasAddSetupField { kOpcode, kEnableFlag, kWeightAddr, kDecs, kIncs };

enum class ActivationSetupField {
  kOpcode, kEnableFlag, kWeightAddr, kActivationType, kDecs, kIncs,
};

enum class RequantizeSetupField {
  kOpcode, kSlotSelector, kEnableFlag, kWeightAddr, kInputZeroPoint, kOutputZeroPoint, kDecs,
  kIncs,
};

enum class ScaleSetupField {
  kOpcode, kWeightAddr, kDimensionSelector, kDimensionStart, kDimensionSize, kDimensionOffset,
  kDecs, kIncs,
};

enum class RunPipelineField {
  kOpcode, kPatternSelector, kAddressCount, kAddresses, kOutputStride, kInput0Addr,
  kInput0Height, kInput0Width, kInput1Index, kInput1Width, kSignedOutput, kDecs, kIncs,
};

enum class RunScaleField {
  kOpcode, kAddressCount, kAddresses, kOutputHeight, kOutputWidth, kInputIndex, kInputStride,
  kSignedInput, kDecs, kIncs,
};

enum class RunMaxPoolField {
  kOpcode, kAddressCount, kAddresses, kOutputHeight, kOutputWidth, kInputIndex, kInputHeight,
  kInputWidth, kInputStride, kTopPad, kLeftPad, kPoolHeight, kPoolWidth, kYStride, kXStride,
  kPadValue, kSignedInput, kDecs, kIncs,
};

// The act unit's opcodes, in bits 0 to 2 of each of its words.
enum class ActOpcode : uint32_t {
  kBiasAddSetup = 0,
  kActivationSetup = 1,
  kRequantizeSetup = 2,
  kRunPipeline = 3,
  kScaleSetup = 4,
  kRunScale = 5,
  kRunMaxPool = 6,
};

// All builders throw std::invalid_argument for widths or counts that give
// no layout (negative, or beyond 512 bits in all).
Layout ConvLayout(const Arch& arch, const SetWidths& set, int32_t num_flags);
// num_targets: num_data_targets for a tile-load unit, 1 for a tile-store unit.
Layout TileLayout(const Arch& arch, int32_t num_targets, int32_t num_flags);
Layout LoadWeightLayout(const Arch& arch, int32_t num_flags);

// The seven layouts of an act unit, in opcode-independent kind order.
struct ActLayouts {
  Layout bias_add_setup;
  Layout activation_setup;
  Layout requantize_setup;
  Layout scale_setup;
  Layout run_pipeline;
  Layout run_scale;
  Layout run_max_pool;

  // Every act instruction is emitted at the widest kind's width.
  int32_t word_width() const;
};
ActLayouts BuildActLayouts(const Arch& arch, const SetWidths& set, int32_t num_flags);

}  // namespace ruvo::vyn

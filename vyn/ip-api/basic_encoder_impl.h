/*
 * Encodes per-unit instruction lists into a program image in two phases. Construction derives bit
 * layouts and semaphore orders from the architecture and stores one encoder per unit, grouped in
 * maps by instruction kind. A call then walks the program: each instruction is dispatched on its
 * variant alternative to an Encode overload, which looks up its unit's encoder, fills a word field
 * by field and finishes with the semaphore flags. The words are appended as an aligned stream, and
 * the stream's offset and length go into the header. Encoding only reads the constructed state.
 */
#pragma once
// Definitions of BasicEncoder, included only by the encoder source of each
// instruction set, which instantiates it for its traits.

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include "vyn/ip-api/basic_encoder.h"
#include "vyn/ip-api/bit_layout.h"
#include "vyn/ip-api/flag_order.h"
#include "vyn/ip-api/layouts.h"
#include "vyn/ip-api/math_helpers.h"

namespace ruvo::vyn {

// The unit encoders hold pointers into flag_orders, so a copied Impl would still point into the
// object it came from. BasicEncoder keeps it behind a const pointer and forbids copying itself.
template <class Traits>
struct BasicEncoder<Traits>::Impl {
  using Set = typename Traits::Set;
  using FlagOrder = BasicFlagOrder<Set>;
  // Ties the Encode overloads to positions in the traits' variant: 0 and 1 for convolution and
  // depthwise, 2 to 4 for tile load, tile store and weight load, 5 to 11 for the act instructions.
  // Both instruction sets must keep that order.
  template <size_t kAlternative>
  using Record = std::variant_alternative_t<kAlternative, Instruction>;

  static constexpr int64_t kImageAlignment = 4096;
  // Marks a record whose lock group was not chosen. It is compared before encoding and replaced,
  // so it does not reach the word.
  static constexpr uint32_t kUnsetLockGroup = 0xFFFFFFFF;

  // The width travels with the bits because it is not always that of the layout used: act
  // instructions take a width common to their unit.
  struct Encoded {
    InstructionBits bits;
    int32_t word_width;
  };

  struct UnitEncoder {
    Layout layout;
    // Not owned; points at the entry stored in flag_orders.
    const FlagOrder* flags;
  };

  // An act unit accepts seven kinds of instruction, each with its own layout, hence a set of
  // layouts and one shared word width.
  struct ActEncoder {
    ActLayouts layouts;
    const FlagOrder* flags;
    int32_t word_width;
  };

  // flag_orders is built in the initializer list, since the loop takes addresses of its entries.
  // After construction neither it nor the unit maps change.
  explicit Impl(const Arch& architecture)
      : arch(architecture), flag_orders(ModuleFlagOrder<Set>(architecture)) {
    for (const Unit& unit : GetOrderedUnits<Set>(arch)) {
      // Must be a reference: the encoders below store its address, and a local copy would leave
      // them dangling.
      const FlagOrder& flags = flag_orders.at(unit);
      const int32_t num_flags = FlagCount(flags);
      switch (unit.type) {
        // Both unit types share a map and a layout, so either kind of unit can be given
        // convolution or depthwise records.
        case Mod::Convolution:
        case Mod::DepthwiseConv:
          conv.emplace(unit, UnitEncoder{ConvLayout(arch, Traits::kWidths, num_flags), &flags});
          break;
        case Mod::LoadTile:
          // The second argument is the only difference between the load and store layouts: a load
          // may write to up to num_data_targets addresses, while a store names a single one.
          load_tile.emplace(
              unit, UnitEncoder{TileLayout(arch, arch.num_data_targets, num_flags), &flags});
          break;
        case Mod::StoreTile:
          store_tile.emplace(unit, UnitEncoder{TileLayout(arch, 1, num_flags), &flags});
          break;
        case Mod::LoadWeight:
          load_weight.emplace(unit, UnitEncoder{LoadWeightLayout(arch, num_flags), &flags});
          break;
        case Mod::Act: {
          ActLayouts layouts = BuildActLayouts(arch, Traits::kWidths, num_flags);
          // Read before the layouts are moved into the encoder, because a moved-from object should
          // not be asked for its width.
          const int32_t word_width = layouts.word_width();
          act.emplace(unit, ActEncoder{std::move(layouts), &flags, word_width});
          break;
        }
      }
    }
  }

  // Address lists are written in ascending order, duplicates kept.
  static AddressList Sorted(AddressList addresses) {
    // The list was taken by value, so the caller's record keeps its order. Sorting makes the bytes
    // independent of the order in which addresses were given.
    std::sort(addresses.begin(), addresses.end());
    return addresses;
  }

  // One count sizes both the wait and the signal fields, so the two lists must have equal length;
  // a mismatch is reported with both sizes.
  static int32_t FlagCount(const FlagOrder& flags) {
    if (flags.decs.size() != flags.incs.size()) {
      FailEncodingAssertion("flag_order_.decs.size() == flag_order_.incs.size()",
                            Traits::kDiagnostics.source_file,
                            Traits::kDiagnostics.flag_order_line,
                            std::to_string(flags.decs.size()) + " waits, " +
                                std::to_string(flags.incs.size()) + " signals");
    }
    return static_cast<int32_t>(
        std::min<size_t>(flags.decs.size(), std::numeric_limits<int32_t>::max()));
  }

  // The lock group a convolution unit has when the record leaves it unset.
  uint32_t UnitLockGroup(const Unit& unit) const {
    // Rules out a division by zero, and makes the cast to unsigned below exact.
    if (arch.reduction_chain_length < 1) {
      throw std::invalid_argument("reduction_chain_length " +
                                  std::to_string(arch.reduction_chain_length) +
                                  " gives no lock group for a convolution unit");
    }
    // Groups repeat along the unit index: with a chain length of 4, index 5 gets 5 % 4 = 1, the
    // same as index 1.
    return unit.index % static_cast<uint32_t>(arch.reduction_chain_length);
  }

  template <class Field, class R>
  static Encoded Finish(InstructionWord& word, const Layout& layout, const FlagOrder& flags,
                        const R& record, int32_t word_width) {
    // Flags follow the unit's own semaphore order, not the order in the record. A record that
    // lacks one of those semaphores makes the call throw.
    word.Set(layout[Field::kDecs], EncodeFlags(flags.decs, record.decs));
    word.Set(layout[Field::kIncs], EncodeFlags(flags.incs, record.incs));
    return {word.bits(), word_width};
  }

  // The fields that Convolution and DepthwiseConv fill alike.
  template <class R>
  static void SetConvCommon(InstructionWord& word, const Layout& layout, const R& r) {
    using F = ConvField;
    // Values are stored as given, with no defaults and no minus-one form. Mode and lock group are
    // left to the callers because the two instruction kinds choose them differently.
    word.Set(layout[F::kOutputAddr], r.output_addr);
    word.Set(layout[F::kOutputHeight], r.output_height);
    word.Set(layout[F::kOutputWidth], r.output_width);
    word.Set(layout[F::kInputAddr], r.input_addr);
    word.Set(layout[F::kInputHeight], r.input_height);
    word.Set(layout[F::kInputWidth], r.input_width);
    word.Set(layout[F::kInputStride], r.input_stride);
    word.Set(layout[F::kTopPad], r.top_pad);
    word.Set(layout[F::kLeftPad], r.left_pad);
    word.Set(layout[F::kWeightAddr], r.weight_addr);
    word.Set(layout[F::kKernelHeight], r.kernel_height);
    word.Set(layout[F::kKernelWidth], r.kernel_width);
    word.Set(layout[F::kYStride], r.y_stride);
    word.Set(layout[F::kXStride], r.x_stride);
    word.Set(layout[F::kAccumulate], r.accumulate);
    word.Set(layout[F::kZeroPoint], r.zero_point);
    word.Set(layout[F::kSignedInput], r.signed_input);
    word.Set(layout[F::kIsSmall], r.is_small);
    word.Set(layout[F::kWaitForIdle], r.wait_for_idle);
  }

  // The lookup throws std::out_of_range when the instruction is listed under a unit of another
  // kind; the other overloads rely on the same check.
  Encoded Encode(const Unit& unit, const Record<0>& r) const {
    using F = ConvField;
    const UnitEncoder& e = conv.at(unit);
    InstructionWord word;
    word.Set(e.layout[F::kMode], Traits::ConvolutionMode(r));
    // An explicit group in the record wins, zero included. Only the unset marker falls back to the
    // group derived from the unit index.
    word.Set(e.layout[F::kLockGroup],
             r.lock_group == kUnsetLockGroup ? UnitLockGroup(unit) : r.lock_group);
    SetConvCommon(word, e.layout, r);
    // Counts are at least 1 and stored minus one.
    word.Set(e.layout[F::kDOrd], r.d_ord);
    word.Set(e.layout[F::kDCount], r.d_count - 1);
    word.Set(e.layout[F::kWOrd], r.w_ord);
    word.Set(e.layout[F::kWCount], r.w_count - 1);
    word.Set(e.layout[F::kChainPosition], r.chain_position);
    word.Set(e.layout[F::kReductMode], r.reduct_mode);
    word.Set(e.layout[F::kReductSyncFix], r.reduct_sync_fix);
    return Finish<F>(word, e.layout, *e.flags, r, e.layout.word_width());
  }

  Encoded Encode(const Unit& unit, const Record<1>& r) const {
    using F = ConvField;
    const UnitEncoder& e = conv.at(unit);
    InstructionWord word;
    // Depthwise work has a fixed mode, whereas convolution asks the traits.
    word.Set(e.layout[F::kMode], 1u);
    // With dedicated depthwise units the group is 0. Without them a convolution unit runs the
    // instruction and takes its usual group: for VYNT203L0001, with chain length 4, index 6 gives
    // 2. The record has no say in either case.
    word.Set(e.layout[F::kLockGroup],
             arch.depthwise_conv_unit_count != 0 ? 0u : UnitLockGroup(unit));
    SetConvCommon(word, e.layout, r);
    return Finish<F>(word, e.layout, *e.flags, r, e.layout.word_width());
  }

  // The tile fields after the address list; `depth` is already defaulted.
  template <class R>
  Encoded EncodeTile(const UnitEncoder& e, InstructionWord& word, const R& r,
                     uint32_t depth) const {
    using F = TileField;
    // The caller must already have put the address list and the duplicate field in the word, since
    // loads and stores use different fields for the latter.
    word.Set(e.layout[F::kDdrOffset], r.ddr_offset);
    word.Set(e.layout[F::kTileHeight], r.tile_height);
    word.Set(e.layout[F::kTileWidth], r.tile_width);
    word.Set(e.layout[F::kTileDepth], depth);
    // Zero means densely packed rows: a tile 40 wide with local_stride 0 is encoded with 40. The
    // stride field below has no such default, so a zero there is written as zero.
    word.Set(e.layout[F::kLocalStride], r.local_stride == 0 ? r.tile_width : r.local_stride);
    word.Set(e.layout[F::kStride], r.stride);
    return Finish<F>(word, e.layout, *e.flags, r, e.layout.word_width());
  }

  uint32_t Channels() const { return static_cast<uint32_t>(arch.channels); }

  Encoded Encode(const Unit& unit, const Record<2>& r) const {
    using F = TileField;
    const UnitEncoder& e = load_tile.at(unit);
    InstructionWord word;
    // Writes the number of addresses and the addresses themselves. A list longer than the layout
    // allows is reported through the diagnostics and no image is produced.
    word.SetAddressList(e.layout[F::kLocalAddrCount], e.layout[F::kLocalAddr],
                        Sorted(r.local_addr), Traits::kDiagnostics);
    word.Set(e.layout[F::kLoadDuplicate], r.duplicate);
    // A depth of 0 asks for the full channel count, 64 on an architecture with 64 channels.
    return EncodeTile(e, word, r, r.tile_depth == 0 ? Channels() : r.tile_depth);
  }

  Encoded Encode(const Unit& unit, const Record<3>& r) const {
    using F = TileField;
    const UnitEncoder& e = store_tile.at(unit);
    InstructionWord word;
    // The single address goes through the list form because loads and stores share the field set;
    // its count is 1.
    word.SetAddressList(e.layout[F::kLocalAddrCount], e.layout[F::kLocalAddr], {r.local_addr},
                        Traits::kDiagnostics);
    word.Set(e.layout[F::kStoreDuplicate], r.duplicate);
    // The depth passed is the architecture's channel count; a store has no depth of its own to
    // override it.
    return EncodeTile(e, word, r, Channels());
  }

  Encoded Encode(const Unit& unit, const Record<4>& r) const {
    using F = LoadWeightField;
    const UnitEncoder& e = load_weight.at(unit);
    InstructionWord word;
    word.SetAddressList(e.layout[F::kDestAddrCount], e.layout[F::kDestAddr], Sorted(r.dest_addr),
                        Traits::kDiagnostics);
    word.Set(e.layout[F::kDdrOffset], r.ddr_offset);
    // Stored as it is, unlike the convolution counts, which are reduced by one.
    word.Set(e.layout[F::kCount], r.count);
    return Finish<F>(word, e.layout, *e.flags, r, e.layout.word_width());
  }

  // Passes the unit's common width instead of the layout's own. The header records only a stream
  // offset and an instruction count, so instructions of different kinds must occupy equal space
  // for the next one to be found.
  template <class Field, class R>
  Encoded FinishAct(InstructionWord& word, const ActEncoder& e, const Layout& layout,
                    const R& record) const {
    return Finish<Field>(word, layout, *e.flags, record, e.word_width);
  }

  // The output addresses, plus the second input when it has one, sorted;
  // the second input's index is that of its first equal entry.
  template <class Field>
  static void SetRunAddresses(InstructionWord& word, const Layout& layout,
                              const AddressList& outputs, std::optional<uint32_t> input,
                              Field index_field) {
    // Outputs and input share one list and its capacity. Outputs 9 and 3 with input 5 become 3, 5,
    // 9 and index 1. If the input equals an output, as with outputs 5 and 8 and input 5, both
    // copies stay, the list is 5, 5, 8 and the index is 0.
    AddressList addresses = outputs;
    if (input) addresses.push_back(*input);
    addresses = Sorted(std::move(addresses));
    word.SetAddressList(layout[Field::kAddressCount], layout[Field::kAddresses], addresses,
                        Traits::kDiagnostics);
    // The position can be known only after sorting. Without an input the index field is not set.
    if (input) {
      const auto first = std::find(addresses.begin(), addresses.end(), *input);
      word.Set(layout[index_field], static_cast<uint32_t>(first - addresses.begin()));
    }
  }

  Encoded Encode(const Unit& unit, const Record<5>& r) const {
    using F = BiasAddSetupField;
    const ActEncoder& e = act.at(unit);
    const Layout& layout = e.layouts.bias_add_setup;
    InstructionWord word;
    // The opcode and the layout must be chosen together, since field positions depend on the kind
    // of instruction. The other act overloads pair them the same way.
    word.Set(layout[F::kOpcode], static_cast<uint32_t>(ActOpcode::kBiasAddSetup));
    word.Set(layout[F::kEnableFlag], r.enable_flag);
    word.Set(layout[F::kWeightAddr], r.weight_addr);
    return FinishAct<F>(word, e, layout, r);
  }

  Encoded Encode(const Unit& unit, const Record<6>& r) const {
    using F = ActivationSetupField;
    const ActEncoder& e = act.at(unit);
    const Layout& layout = e.layouts.activation_setup;
    InstructionWord word;
    word.Set(layout[F::kOpcode], static_cast<uint32_t>(ActOpcode::kActivationSetup));
    // When the set gives the field no width, this branch is discarded at compile time, so that
    // set's record type need not have an enable_flag member.
    if constexpr (Traits::kWidths.activation_enable_bits > 0) {
      word.Set(layout[F::kEnableFlag], r.enable_flag);
    }
    word.Set(layout[F::kWeightAddr], r.weight_addr);
    word.Set(layout[F::kActivationType], r.activation_type);
    return FinishAct<F>(word, e, layout, r);
  }

  Encoded Encode(const Unit& unit, const Record<7>& r) const {
    using F = RequantizeSetupField;
    const ActEncoder& e = act.at(unit);
    const Layout& layout = e.layouts.requantize_setup;
    InstructionWord word;
    word.Set(layout[F::kOpcode], static_cast<uint32_t>(ActOpcode::kRequantizeSetup));
    word.Set(layout[F::kSlotSelector], r.slot_selector);
    if constexpr (Traits::kWidths.requantize_enable_bits > 0) {
      word.Set(layout[F::kEnableFlag], r.enable_flag);
    }
    word.Set(layout[F::kWeightAddr], r.weight_addr);
    // Signed zero points keep the low bits of their two's complement pattern.
    word.Set(layout[F::kInputZeroPoint], static_cast<uint32_t>(r.input_zero_point));
    word.Set(layout[F::kOutputZeroPoint], static_cast<uint32_t>(r.output_zero_point));
    return FinishAct<F>(word, e, layout, r);
  }

  // Carries the weight address and the dimension settings, while the run instruction carries the
  // data addresses. The encoder keeps the caller's order and does not check that a setup comes
  // before its run.
  Encoded Encode(const Unit& unit, const Record<8>& r) const {
    using F = ScaleSetupField;
    const ActEncoder& e = act.at(unit);
    const Layout& layout = e.layouts.scale_setup;
    InstructionWord word;
    word.Set(layout[F::kOpcode], static_cast<uint32_t>(ActOpcode::kScaleSetup));
    word.Set(layout[F::kWeightAddr], r.weight_addr);
    word.Set(layout[F::kDimensionSelector], static_cast<uint32_t>(r.dimension_selector));
    word.Set(layout[F::kDimensionStart], static_cast<uint32_t>(r.dimension_start));
    word.Set(layout[F::kDimensionSize], static_cast<uint32_t>(r.dimension_size));
    word.Set(layout[F::kDimensionOffset], static_cast<uint32_t>(r.dimension_offset));
    return FinishAct<F>(word, e, layout, r);
  }

  Encoded Encode(const Unit& unit, const Record<9>& r) const {
    using F = RunPipelineField;
    const ActEncoder& e = act.at(unit);
    const Layout& layout = e.layouts.run_pipeline;
    InstructionWord word;
    word.Set(layout[F::kOpcode], static_cast<uint32_t>(ActOpcode::kRunPipeline));
    word.Set(layout[F::kPatternSelector], r.pattern_selector);
    // The traits decide from the pattern whether the second input is used. If not, its address is
    // dropped and the list holds the outputs alone, though input1_width is still written below.
    SetRunAddresses(word, layout, r.output_addr,
                    Traits::PipelineListsInput1(r.pattern_selector)
                        ? std::optional<uint32_t>(r.input1_addr)
                        : std::nullopt,
                    F::kInput1Index);
    word.Set(layout[F::kOutputStride], r.output_stride);
    word.Set(layout[F::kInput0Addr], r.input0_addr);
    word.Set(layout[F::kInput0Height], r.input0_height);
    word.Set(layout[F::kInput0Width], r.input0_width);
    word.Set(layout[F::kInput1Width], r.input1_width);
    word.Set(layout[F::kSignedOutput], r.signed_output);
    return FinishAct<F>(word, e, layout, r);
  }

  Encoded Encode(const Unit& unit, const Record<10>& r) const {
    using F = RunScaleField;
    const ActEncoder& e = act.at(unit);
    const Layout& layout = e.layouts.run_scale;
    InstructionWord word;
    word.Set(layout[F::kOpcode], static_cast<uint32_t>(ActOpcode::kRunScale));
    // A scale always lists its input next to the outputs, so the list needs room for one more
    // address than there are outputs.
    SetRunAddresses(word, layout, r.output_addr, r.input_addr, F::kInputIndex);
    word.Set(layout[F::kOutputHeight], r.output_height);
    word.Set(layout[F::kOutputWidth], r.output_width);
    word.Set(layout[F::kInputStride], r.input_stride);
    word.Set(layout[F::kSignedInput], r.signed_input);
    return FinishAct<F>(word, e, layout, r);
  }

  Encoded Encode(const Unit& unit, const Record<11>& r) const {
    using F = RunMaxPoolField;
    const ActEncoder& e = act.at(unit);
    const Layout& layout = e.layouts.run_max_pool;
    InstructionWord word;
    word.Set(layout[F::kOpcode], static_cast<uint32_t>(ActOpcode::kRunMaxPool));
    // The input address has no field of its own here: it is found through its index in the shared
    // list, as for scaling.
    SetRunAddresses(word, layout, r.output_addr, r.input_addr, F::kInputIndex);
    word.Set(layout[F::kOutputHeight], r.output_height);
    word.Set(layout[F::kOutputWidth], r.output_width);
    word.Set(layout[F::kInputHeight], r.input_height);
    word.Set(layout[F::kInputWidth], r.input_width);
    word.Set(layout[F::kInputStride], r.input_stride);
    word.Set(layout[F::kTopPad], r.top_pad);
    word.Set(layout[F::kLeftPad], r.left_pad);
    word.Set(layout[F::kPoolHeight], r.pool_height);
    word.Set(layout[F::kPoolWidth], r.pool_width);
    word.Set(layout[F::kYStride], r.y_stride);
    word.Set(layout[F::kXStride], r.x_stride);
    word.Set(layout[F::kPadValue], r.pad_value);
    word.Set(layout[F::kSignedInput], r.signed_input);
    return FinishAct<F>(word, e, layout, r);
  }

  // The value is 64 bits wide so that an oversized stream offset or instruction count is caught
  // instead of cut. The image must already reach past at + 3. For 0x12345678 the bytes written are
  // 78, 56, 34, 12.
  static void WriteLittleEndian32(std::vector<uint8_t>& image, size_t at, uint64_t value) {
    if (value > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("program image header value " + std::to_string(value) +
                              " does not fit in 32 bits");
    }
    for (size_t byte = 0; byte < 4; ++byte) {
      image[at + byte] = static_cast<uint8_t>(value >> (8 * byte));
    }
  }

  std::vector<uint8_t> EncodeProgram(const Program& program) const {
    // Header entries follow this order but streams follow the map's key order, so each unit's slot
    // is looked up instead of counted along.
    const std::vector<Unit> ordered = GetOrderedUnits<Set>(arch);
    std::map<Unit, size_t> header_slot;
    for (size_t position = 0; position < ordered.size(); ++position) {
      header_slot.emplace(ordered[position], position);
    }
    // All keys are checked before anything is encoded, so an unknown unit is refused even when its
    // instruction list is empty.
    for (const auto& entry : program) {
      if (!header_slot.count(entry.first)) {
        std::ostringstream unit;
        unit << entry.first;
        throw std::out_of_range("program lists unit " + unit.str() +
                                ", which the architecture does not have");
      }
    }

    // Computed in bits, rounded up to whole bus words, then turned into bytes. With 17 units and a
    // 256-bit bus: 17 * 2 * 32 = 1088 bits, rounded to 1280, which is 160 bytes where the entries
    // need 136.
    const int64_t header_bytes =
        RoundUpTo(int64_t(ordered.size()) * 2 * arch.header_field_bits, arch.axi_data_width) / 8;
    // Keeps the header writes below inside the header, as each slot takes 8 bytes.
    if (header_bytes < int64_t(ordered.size()) * 8) {
      throw std::invalid_argument("header_field_bits " + std::to_string(arch.header_field_bits) +
                                  " leaves no room for the 32-bit header entries");
    }
    // The vector starts zeroed, so a unit absent from the program keeps offset 0 and count 0, and
    // padding bytes are zero.
    std::vector<uint8_t> image(static_cast<size_t>(RoundUpTo(header_bytes, kImageAlignment)));

    std::vector<uint32_t> words;
    for (const auto& [unit, instructions] : program) {
      words.clear();
      for (const Instruction& instruction : instructions) {
        // The overload is chosen from the record's type. The explicit capture of unit is there
        // because structured bindings could not be captured directly before C++20.
        const Encoded encoded =
            std::visit([&, &unit = unit](const auto& record) { return Encode(unit, record); }, instruction);
        AppendInstructionWords(encoded.bits, encoded.word_width, words);
      }
      // The image size is a multiple of 4096 at this point, after the header and after each
      // stream, so the new stream starts aligned without further rounding.
      const size_t offset = image.size();
      // Three words at offset 4096 end at 4108, and the image grows to 8192. An empty list adds
      // nothing, so the next unit gets the same offset.
      image.resize(static_cast<size_t>(
          RoundUpTo(static_cast<int64_t>(offset + 4 * words.size()), kImageAlignment)));
      for (size_t k = 0; k < words.size(); ++k) WriteLittleEndian32(image, offset + 4 * k, words[k]);
      const size_t slot = header_slot.at(unit);
      // The stream was written first because the offset had to be fixed before the image grew. The
      // count is in instructions, not in 32-bit words.
      WriteLittleEndian32(image, 8 * slot, offset);
      WriteLittleEndian32(image, 8 * slot + 4, instructions.size());
    }
    return image;
  }

  // Declared before the maps so that it is initialised first; the constructor body and later calls
  // read this copy, not the caller's object.
  Arch arch;
  BasicFlagOrders<Set> flag_orders;  // the unit encoders point into it
  std::map<Unit, UnitEncoder> conv;  // convolution and depthwise units
  std::map<Unit, UnitEncoder> load_tile;
  std::map<Unit, UnitEncoder> store_tile;
  std::map<Unit, UnitEncoder> load_weight;
  std::map<Unit, ActEncoder> act;
};

template <class Traits>
BasicEncoder<Traits>::BasicEncoder(const Arch& arch) : impl_(std::make_unique<Impl>(arch)) {}

// Defined here, where Impl is complete, because unique_ptr must see the full type to delete it.
template <class Traits>
BasicEncoder<Traits>::~BasicEncoder() = default;

template <class Traits>
std::vector<uint8_t> BasicEncoder<Traits>::operator()(const Program& program) const {
  return impl_->EncodeProgram(program);
}

}  // namespace ruvo::vyn

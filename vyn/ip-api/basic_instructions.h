/*
 * Holds instructions as plain values that compare member by member and print as text. Each record
 * ends with two semaphore maps, decs for waits and incs for signals, and a variant joins these
 * records with a set's own convolution, activation and requantize types. Printing runs in a fixed
 * order: constructing a RecordPrinter opens the record, chained Field calls add values, and End
 * adds the maps and closes it. Equality covers every member while the text leaves some out, so
 * equal text does not prove equal records.
 */
#pragma once
// The nine instruction records that the vyn and olvet1 sets share field for
// field, as templates over the set's tag, and the printer they all use.

#include <cstdint>
#include <ostream>
#include <variant>
#include <vector>

#include "vyn/ip-api/units.h"

namespace ruvo::vyn {

// Every memory location that receives the same result: the instruction's own
// buffer first, then the buffers holding duplicates of it.
using AddressList = std::vector<uint32_t>;

// Shares its printed fields with the other convolution records through PrintConvGeometry and
// PrintConvInput, which find members by name, so renaming one here means changing those helpers
// too.
template <class Set>
struct BasicDepthwiseConv {
  uint32_t output_addr = 0;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
  uint32_t weight_addr = 0;
  uint32_t kernel_height = 0;
  uint32_t kernel_width = 0;
  uint32_t x_stride = 0;
  uint32_t y_stride = 0;
  bool accumulate = false;
  uint32_t zero_point = 0;
  bool signed_input = false;
  // Counts in equality but is not printed, so two records differing only here print alike.
  bool is_small = false;
  bool wait_for_idle = false;
  // EncodeFlags looks up each semaphore of the unit's flag order with at(), so the map needs an
  // entry for every one, false included. An empty map only encodes against an empty order.
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicDepthwiseConv&) const = default;
};

// Equality compares the raw values, so a local_stride of 0 and one equal to tile_width make two
// records unequal although both mean the same stride.
template <class Set>
struct BasicLoadTile {
  // Starts empty, so the instruction's own buffer must be added before encoding.
  // InstructionWord::SetAddressList stores the length minus one: 0 for one address, 2 for three.
  AddressList local_addr;
  uint32_t ddr_offset = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t tile_depth = 0;    // 0: the architecture's channel count
  uint32_t local_stride = 0;  // 0: tile_width
  uint32_t stride = 0;
  bool duplicate = false;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicLoadTile&) const = default;
};

// Takes a single local_addr where a load takes an AddressList, because a list names places that
// receive a result and a store only reads its local buffer.
template <class Set>
struct BasicStoreTile {
  uint32_t local_addr = 0;
  uint32_t ddr_offset = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t local_stride = 0;  // 0: tile_width
  uint32_t stride = 0;
  bool duplicate = false;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicStoreTile&) const = default;
};

template <class Set>
struct BasicLoadWeight {
  // Order counts in equality: {16, 32} and {32, 16} differ, as the first entry is the
  // instruction's own buffer.
  AddressList dest_addr;
  uint32_t ddr_offset = 0;
  uint32_t count = 0;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicLoadWeight&) const = default;
};

// weight_addr is compared and printed even when enable_flag is false, so a leftover address still
// makes two disabled setups unequal.
template <class Set>
struct BasicBiasAddSetup {
  bool enable_flag = false;
  uint32_t weight_addr = 0;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicBiasAddSetup&) const = default;
};

template <class Set>
struct BasicScaleSetup {
  uint32_t weight_addr = 0;
  // The dimension members are signed, which selects the int32_t overload of Field: -1 prints as
  // -1, not as 4294967295.
  int32_t dimension_selector = 0;
  int32_t dimension_start = 0;
  int32_t dimension_size = 0;
  int32_t dimension_offset = 0;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicScaleSetup&) const = default;
};

template <class Set>
struct BasicRunPipeline {
  // In the vyn set this also decides how input1 is read: VynEncoding::PipelineListsInput1 is false
  // for 3 and true for 4.
  uint32_t pattern_selector = 0;
  AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input0_addr = 0;
  uint32_t input0_height = 0;
  uint32_t input0_width = 0;
  uint32_t input1_addr = 0;
  uint32_t input1_height = 0;
  uint32_t input1_width = 0;
  bool signed_output = false;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicRunPipeline&) const = default;
};

// Every member here has a printed counterpart, unlike the tile records.
template <class Set>
struct BasicRunScale {
  AddressList output_addr;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_stride = 0;
  bool signed_input = false;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicRunScale&) const = default;
};

// Members are declared in the order they are printed; the text follows the Field calls, so moving
// a member alone does not change it.
template <class Set>
struct BasicRunMaxPool {
  AddressList output_addr;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
  uint32_t pool_height = 0;
  uint32_t pool_width = 0;
  uint32_t x_stride = 0;
  uint32_t y_stride = 0;
  uint32_t pad_value = 0;
  bool signed_input = false;
  BasicSemaMap<Set> decs;
  BasicSemaMap<Set> incs;

  bool operator==(const BasicRunMaxPool&) const = default;
};

// The instruction variant of a set: its alternative order is the order the
// encoder, the label dump and the stored formats index by.
template <class Set, class Convolution, class ActivationSetup, class RequantizeSetup>
using BasicInstruction =
    std::variant<Convolution, BasicDepthwiseConv<Set>, BasicLoadTile<Set>, BasicStoreTile<Set>,
                 BasicLoadWeight<Set>, BasicBiasAddSetup<Set>, ActivationSetup, RequantizeSetup,
                 BasicScaleSetup<Set>, BasicRunPipeline<Set>, BasicRunScale<Set>,
                 BasicRunMaxPool<Set>>;

// Writes a record as Name(field=value, ..., decs=(...), incs=(...)).
// Numbers are always decimal, whatever flags the stream carries.
class RecordPrinter {
 public:
  // Writes the name and opening parenthesis at once, so a printer that never reaches End leaves
  // the record unclosed in the stream.
  RecordPrinter(std::ostream& os, const char* record_name);

  // The static type of the value picks the overload and with it the format. A list of 16 and 32
  // prints as [16, 32], an empty one as [].
  RecordPrinter& Field(const char* name, uint32_t value);
  RecordPrinter& Field(const char* name, int32_t value);
  RecordPrinter& Field(const char* name, bool value);
  RecordPrinter& Field(const char* name, const AddressList& value);

  // Needs at least one Field call before it, because the comma ahead of decs is written
  // unconditionally. Returns the stream rather than the printer, so an operator<< can return the
  // result after its temporary printer is gone.
  template <class Set>
  std::ostream& End(const BasicSemaMap<Set>& decs, const BasicSemaMap<Set>& incs) {
    return os_ << ", decs=" << decs << ", incs=" << incs << ')';
  }

 private:
  // Called once per Field, before the value is written, since it both places the comma and updates
  // first_.
  void Name(const char* name);

  // Borrowed, so the stream must outlive the printer.
  std::ostream& os_;
  // True until the first field name is written.
  bool first_ = true;
};

// The printed fields that the convolution records share, in print order.
template <class Conv>
RecordPrinter& PrintConvGeometry(RecordPrinter& p, const Conv& r) {
  // Conv needs only members with these names, so convolution records defined elsewhere can use
  // this too. The order of the calls is the order in the text.
  return p.Field("output_addr", r.output_addr)
      .Field("output_height", r.output_height)
      .Field("output_width", r.output_width)
      .Field("input_addr", r.input_addr)
      .Field("input_height", r.input_height)
      .Field("input_width", r.input_width)
      .Field("input_stride", r.input_stride)
      .Field("top_pad", r.top_pad)
      .Field("left_pad", r.left_pad)
      .Field("weight_addr", r.weight_addr)
      .Field("kernel_height", r.kernel_height)
      .Field("kernel_width", r.kernel_width)
      .Field("x_stride", r.x_stride)
      .Field("y_stride", r.y_stride)
      .Field("accumulate", r.accumulate);
}

// Returns the same printer, so a caller can add further fields or go straight to End.
template <class Conv>
RecordPrinter& PrintConvInput(RecordPrinter& p, const Conv& r) {
  return p.Field("zero_point", r.zero_point)
      .Field("signed_input", r.signed_input)
      .Field("wait_for_idle", r.wait_for_idle);
}

// Needs chain members that BasicDepthwiseConv lacks. That compiles because a template body is
// instantiated only for the types it is called with.
template <class Conv>
RecordPrinter& PrintConvChain(RecordPrinter& p, const Conv& r) {
  return p.Field("chain_position", r.chain_position)
      .Field("reduct_mode", r.reduct_mode)
      .Field("reduct_sync_fix", r.reduct_sync_fix);
}

template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicDepthwiseConv<Set>& r) {
  // A named printer is needed here: the helpers take a non-const reference, which cannot bind to a
  // temporary.
  RecordPrinter p(os, "DepthwiseConv");
  PrintConvGeometry(p, r);
  return PrintConvInput(p, r).End(r.decs, r.incs);
}

// Leaves out local_stride and duplicate, so compare records with == rather than by their text.
template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicLoadTile<Set>& r) {
  return RecordPrinter(os, "LoadTile")
      .Field("local_addr", r.local_addr)
      .Field("ddr_offset", r.ddr_offset)
      .Field("tile_height", r.tile_height)
      .Field("tile_width", r.tile_width)
      .Field("tile_depth", r.tile_depth)
      .Field("stride", r.stride)
      .End(r.decs, r.incs);
}

// Omits local_stride and duplicate, as the load printer does.
template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicStoreTile<Set>& r) {
  return RecordPrinter(os, "StoreTile")
      .Field("local_addr", r.local_addr)
      .Field("ddr_offset", r.ddr_offset)
      .Field("tile_height", r.tile_height)
      .Field("tile_width", r.tile_width)
      .Field("stride", r.stride)
      .End(r.decs, r.incs);
}

// Two destinations, offset 64 and count 8 give LoadWeight(dest_addr=[16, 32], ddr_offset=64,
// count=8, decs=..., incs=...).
template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicLoadWeight<Set>& r) {
  return RecordPrinter(os, "LoadWeight")
      .Field("dest_addr", r.dest_addr)
      .Field("ddr_offset", r.ddr_offset)
      .Field("count", r.count)
      .End(r.decs, r.incs);
}

template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicBiasAddSetup<Set>& r) {
  return RecordPrinter(os, "BiasAddSetup")
      .Field("enable_flag", r.enable_flag)
      .Field("weight_addr", r.weight_addr)
      .End(r.decs, r.incs);
}

template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicScaleSetup<Set>& r) {
  return RecordPrinter(os, "ScaleSetup")
      .Field("weight_addr", r.weight_addr)
      .Field("dimension_selector", r.dimension_selector)
      .Field("dimension_start", r.dimension_start)
      .Field("dimension_size", r.dimension_size)
      .Field("dimension_offset", r.dimension_offset)
      .End(r.decs, r.incs);
}

// output_stride is printed last, after signed_output, although it is declared right after
// output_addr; anything that reads or compares this text depends on that position.
template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicRunPipeline<Set>& r) {
  return RecordPrinter(os, "RunPipeline")
      .Field("pattern_selector", r.pattern_selector)
      .Field("output_addr", r.output_addr)
      .Field("input0_addr", r.input0_addr)
      .Field("input0_height", r.input0_height)
      .Field("input0_width", r.input0_width)
      .Field("input1_addr", r.input1_addr)
      .Field("input1_height", r.input1_height)
      .Field("input1_width", r.input1_width)
      .Field("signed_output", r.signed_output)
      .Field("output_stride", r.output_stride)
      .End(r.decs, r.incs);
}

template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicRunScale<Set>& r) {
  return RecordPrinter(os, "RunScale")
      .Field("output_addr", r.output_addr)
      .Field("output_height", r.output_height)
      .Field("output_width", r.output_width)
      .Field("input_addr", r.input_addr)
      .Field("input_stride", r.input_stride)
      .Field("signed_input", r.signed_input)
      .End(r.decs, r.incs);
}

template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicRunMaxPool<Set>& r) {
  return RecordPrinter(os, "RunMaxPool")
      .Field("output_addr", r.output_addr)
      .Field("output_height", r.output_height)
      .Field("output_width", r.output_width)
      .Field("input_addr", r.input_addr)
      .Field("input_height", r.input_height)
      .Field("input_width", r.input_width)
      .Field("input_stride", r.input_stride)
      .Field("top_pad", r.top_pad)
      .Field("left_pad", r.left_pad)
      .Field("pool_height", r.pool_height)
      .Field("pool_width", r.pool_width)
      .Field("x_stride", r.x_stride)
      .Field("y_stride", r.y_stride)
      .Field("pad_value", r.pad_value)
      .Field("signed_input", r.signed_input)
      .End(r.decs, r.incs);
}

}  // namespace ruvo::vyn

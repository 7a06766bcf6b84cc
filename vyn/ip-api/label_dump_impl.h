#pragma once
// Definitions of the label dump, included only by the label dump source of
// each instruction set, which defines the columns of its own three records
// and instantiates the dump for its program.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vyn/ip-api/basic_instructions.h"
#include "vyn/ip-api/label_dump.h"

namespace ruvo::vyn {

inline constexpr size_t kInstructionKinds = 12;

// One line of a label table: the header line names the columns, a row holds
// the values. Each record describes its columns once, for both.
class LabelLine {
 public:
  enum class Mode { kHeader, kRow };
  LabelLine(std::ostream& os, Mode mode) : os_(os), mode_(mode) {}

  LabelLine& Hex(const char* name, uint32_t value);
  // The first address of a list; throws std::out_of_range on an empty list.
  LabelLine& Hex(const char* name, const AddressList& value);
  LabelLine& Dec(const char* name, uint32_t value);
  LabelLine& Dec(const char* name, int32_t value);
  LabelLine& Dec(const char* name, bool value);

 private:
  void Column(const char* name, const std::string& value);

  std::ostream& os_;
  Mode mode_;
};

template <class Conv>
void LabelConvColumns(LabelLine& line, const Conv& r) {
  line.Hex("output_addr", r.output_addr)
      .Dec("output_height", r.output_height)
      .Dec("output_width", r.output_width)
      .Hex("input_addr", r.input_addr)
      .Dec("input_height", r.input_height)
      .Dec("input_width", r.input_width)
      .Dec("input_stride", r.input_stride)
      .Dec("top_pad", r.top_pad)
      .Dec("left_pad", r.left_pad)
      .Hex("weight_addr", r.weight_addr)
      .Dec("kernel_height", r.kernel_height)
      .Dec("kernel_width", r.kernel_width)
      .Dec("x_stride", r.x_stride)
      .Dec("y_stride", r.y_stride)
      .Dec("accumulate", r.accumulate)
      .Dec("zero_point", r.zero_point)
      .Dec("signed_input", r.signed_input);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicDepthwiseConv<Set>& r) {
  LabelConvColumns(line, r);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicLoadTile<Set>& r) {
  line.Hex("local_addr", r.local_addr)
      .Dec("ddr_offset", r.ddr_offset)
      .Dec("tile_height", r.tile_height)
      .Dec("tile_width", r.tile_width)
      .Dec("tile_depth", r.tile_depth)
      .Dec("stride", r.stride);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicStoreTile<Set>& r) {
  line.Hex("local_addr", r.local_addr)
      .Dec("ddr_offset", r.ddr_offset)
      .Dec("tile_height", r.tile_height)
      .Dec("tile_width", r.tile_width)
      .Dec("stride", r.stride);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicLoadWeight<Set>& r) {
  line.Hex("dest_addr", r.dest_addr).Dec("ddr_offset", r.ddr_offset).Dec("count", r.count);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicBiasAddSetup<Set>& r) {
  line.Dec("enable_flag", r.enable_flag).Hex("weight_addr", r.weight_addr);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicScaleSetup<Set>& r) {
  line.Hex("weight_addr", r.weight_addr)
      .Dec("dimension_selector", r.dimension_selector)
      .Dec("dimension_start", r.dimension_start)
      .Dec("dimension_size", r.dimension_size)
      .Dec("dimension_offset", r.dimension_offset);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicRunPipeline<Set>& r) {
  line.Dec("pattern_selector", r.pattern_selector)
      .Hex("output_addr", r.output_addr)
      .Hex("input0_addr", r.input0_addr)
      .Dec("input0_height", r.input0_height)
      .Dec("input0_width", r.input0_width)
      .Hex("input1_addr", r.input1_addr)
      .Dec("input1_height", r.input1_height)
      .Dec("input1_width", r.input1_width)
      .Dec("signed_output", r.signed_output)
      .Dec("output_stride", r.output_stride);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicRunScale<Set>& r) {
  line.Hex("output_addr", r.output_addr)
      .Dec("output_height", r.output_height)
      .Dec("output_width", r.output_width)
      .Hex("input_addr", r.input_addr)
      .Dec("input_stride", r.input_stride)
      .Dec("signed_input", r.signed_input);
}

template <class Set>
void LabelColumns(LabelLine& line, const BasicRunMaxPool<Set>& r) {
  line.Hex("output_addr", r.output_addr)
      .Dec("output_height", r.output_height)
      .Dec("output_width", r.output_width)
      .Hex("input_addr", r.input_addr)
      .Dec("input_height", r.input_height)
      .Dec("input_width", r.input_width)
      .Dec("input_stride", r.input_stride)
      .Dec("top_pad", r.top_pad)
      .Dec("left_pad", r.left_pad)
      .Dec("pool_height", r.pool_height)
      .Dec("pool_width", r.pool_width)
      .Dec("x_stride", r.x_stride)
      .Dec("y_stride", r.y_stride)
      .Dec("pad_value", r.pad_value)
      .Dec("signed_input", r.signed_input);
}

// Record name of each alternative of the instruction variant, which also
// heads its rows.
extern const std::array<const char*, kInstructionKinds> kInstructionNames;

// Creates <base>/instruction_label and replaces its twelve files with the
// given tables. Throws std::filesystem::filesystem_error when the directory
// cannot be made, std::runtime_error when a file cannot be written.
void WriteLabelFiles(const std::filesystem::path& base,
                     const std::array<std::string, kInstructionKinds>& tables);

// Kind k of the variant, whose record this is.
template <class Instruction, class Record, size_t k = 0>
constexpr size_t KindOf() {
  static_assert(k < std::variant_size_v<Instruction>, "not a record of the set");
  if constexpr (std::is_same_v<std::variant_alternative_t<k, Instruction>, Record>) {
    return k;
  } else {
    return KindOf<Instruction, Record, k + 1>();
  }
}

// The record's row, after the header line when with_header; throws
// std::out_of_range for an empty address list.
template <class Record>
std::string LabelText(size_t kind, uint32_t unit, const Record& record, bool with_header) {
  std::ostringstream text;
  if (with_header) {
    text << "Instruction id";
    LabelLine header(text, LabelLine::Mode::kHeader);
    LabelColumns(header, record);
    text << '\n';
  }
  text << kInstructionNames[kind] << ' ' << std::to_string(unit);
  LabelLine row(text, LabelLine::Mode::kRow);
  LabelColumns(row, record);
  text << '\n';
  return text.str();
}

// Writes the text to the stream of its kind, opening it first when closed;
// throws std::runtime_error when that fails.
void AppendLabelText(const std::filesystem::path& path, std::ofstream& out,
                     const std::string& text);

// The instruction variant of a set's tag; the label source of each set
// names its own.
template <class Set>
struct InstructionOf;

template <class Set, class Record>
void AppendLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                 const Record& record) {
  const size_t kind = KindOf<typename InstructionOf<Set>::type, Record>();
  AppendLabelText(path, out, LabelText(kind, unit, record, !out.is_open()));
}

template <class Set, template <class> class Record>
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const Record<Set>& record) {
  AppendLabel<Set>(path, out, unit, record);
}

// The tables are made whole in memory first, so a refused instruction
// leaves no file behind and a written file is never half a table.
template <class Unit, class Instruction>
void DumpInstructionLabel(const std::filesystem::path& base,
                          const std::map<Unit, std::vector<Instruction>>& program) {
  static_assert(std::variant_size_v<Instruction> == kInstructionKinds);
  std::array<std::string, kInstructionKinds> tables;
  for (const auto& [unit, instructions] : program) {
    for (const Instruction& instruction : instructions) {
      const size_t kind = instruction.index();
      std::visit(
          [&, &unit = unit](const auto& record) {
            tables[kind] += LabelText(kind, unit.index, record, tables[kind].empty());
          },
          instruction);
    }
  }
  WriteLabelFiles(base, tables);
}

}  // namespace ruvo::vyn

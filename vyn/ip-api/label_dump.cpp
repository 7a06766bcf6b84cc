/*
 * Turns instruction records into text rows and puts them on disk by two routes. The whole-program
 * dump collects one string per kind and hands them to WriteLabelFiles, which replaces the files.
 * The single-record dump goes through AppendLabel to AppendLabelText, which adds to a stream the
 * caller keeps between calls; whether that stream is open is the only state telling if a header is
 * due. Both routes build rows from the same LabelColumns overloads, and the variant index selects
 * the name and the file.
 */
#include "vyn/ip-api/label_dump_impl.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "io/file_replace.h"

namespace ruvo::vyn {

namespace fs = std::filesystem;

std::ostream& operator<<(std::ostream& os, Hex32Log hex) {
  // Formatting outside the stream leaves its flags and fill untouched.
  char digits[9];
  // Eight digits and the terminator fill the nine bytes exactly: 255 becomes 000000FF.
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(hex.value));
  return os << digits;
}

// The leading space separates a column from whatever precedes it, the row's unit number or the
// previous column. In header mode the value is computed by the caller but dropped.
void LabelLine::Column(const char* name, const std::string& value) {
  os_ << ' ' << (mode_ == Mode::kHeader ? std::string(name) : value);
}

LabelLine& LabelLine::Hex(const char* name, uint32_t value) {
  std::ostringstream text;
  text << Hex32Log{value};
  Column(name, text.str());
  return *this;
}

// The check runs before the mode is looked at, so an empty list already throws during the header
// pass, while the text is still only in memory.
LabelLine& LabelLine::Hex(const char* name, const AddressList& value) {
  if (value.empty()) {
    throw std::out_of_range(std::string("instruction label: empty address list ") + name);
  }
  return Hex(name, value.front());
}

LabelLine& LabelLine::Dec(const char* name, uint32_t value) {
  Column(name, std::to_string(value));
  return *this;
}

LabelLine& LabelLine::Dec(const char* name, int32_t value) {
  Column(name, std::to_string(value));
  return *this;
}

LabelLine& LabelLine::Dec(const char* name, bool value) {
  Column(name, value ? "1" : "0");
  return *this;
}

// The primary template is only declared, so this must precede the AppendLabel calls below, which
// look up the record's kind through it.
template <>
struct InstructionOf<VynSet> {
  using type = Instruction;
};

void LabelColumns(LabelLine& line, const Convolution& r) { LabelConvColumns(line, r); }

void LabelColumns(LabelLine& line, const ActivationSetup& r) {
  line.Hex("weight_addr", r.weight_addr).Dec("activation_type", r.activation_type);
}

// The zero points are written as their 32-bit patterns: -128 reads FFFFFF80.
void LabelColumns(LabelLine& line, const RequantizeSetup& r) {
  line.Dec("slot_selector", r.slot_selector)
      .Hex("weight_addr", r.weight_addr)
      .Hex("input_zero_point", static_cast<uint32_t>(r.input_zero_point))
      .Hex("output_zero_point", static_cast<uint32_t>(r.output_zero_point));
}

// Indexed by the variant's index, so the entries must keep the order of its alternatives; a swap
// would still compile and put wrong names on rows.
const std::array<const char*, kInstructionKinds> kInstructionNames = {
    "Convolution", "DepthwiseConv",   "LoadTile",        "StoreTile",
    "LoadWeight",  "BiasAddSetup",    "ActivationSetup", "RequantizeSetup",
    "ScaleSetup",  "RunPipeline",     "RunScale",        "RunMaxPool"};

namespace {

// Same order as kInstructionNames: entry 1 sends the DepthwiseConv table to dwconv.txt.
const std::array<const char*, kInstructionKinds> kLabelFileNames = {
    "conv",         "dwconv",           "load_tile",        "store_tile",
    "load_weight",  "bias_add_setup",   "activation_setup", "requantize_setup",
    "scale_setup",  "run_pipeline",     "run_scale",        "run_maxpool"};

// A failed write never leaves a half table under the real name.
void WriteLabelFile(const std::filesystem::path& path, const std::string& content) {
  const io::ReplaceResult result = io::ReplaceFile(path, content);
  // Open and write failures name the temporary file, the one being worked on at that point. A
  // rename failure carries both paths and the system's error code; filesystem_error derives from
  // runtime_error, so one handler can catch all three.
  switch (result.failure) {
    case io::ReplaceFailure::kNone:
      return;
    case io::ReplaceFailure::kOpen:
      throw std::runtime_error("Error opening file: cannot save instruction label file " +
                               io::TemporaryOf(path).string());
    case io::ReplaceFailure::kWrite:
      throw std::runtime_error("Error writing file: cannot save instruction label file " +
                               io::TemporaryOf(path).string());
    case io::ReplaceFailure::kRename:
      throw std::filesystem::filesystem_error("cannot rename", io::TemporaryOf(path), path,
                                              result.error);
  }
}

}  // namespace

void WriteLabelFiles(const std::filesystem::path& base,
                     const std::array<std::string, kInstructionKinds>& tables) {
  const std::filesystem::path directory = base / "instruction_label";
  // An existing directory is not an error, so repeated dumps to the same base work.
  std::filesystem::create_directories(directory);
  // Files are replaced one by one: a throw at kind 3 leaves kinds 0 to 2 new and the rest as they
  // were.
  for (size_t kind = 0; kind < kInstructionKinds; ++kind) {
    WriteLabelFile(directory / (std::string(kLabelFileNames[kind]) + ".txt"), tables[kind]);
  }
}

void AppendLabelText(const std::filesystem::path& path, std::ofstream& out,
                     const std::string& text) {
  // AppendLabel makes the same is_open test to decide on the header, so the text passed for a
  // closed stream already starts with one.
  if (!out.is_open()) {
    // Drops the failbit that an earlier failed call left behind.
    out.clear();
    out.open(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      out.setstate(std::ios::failbit);
      throw std::runtime_error("Error opening file: cannot save instruction label file " +
                               path.string());
    }
  }
  out << text;
  // Pushes the row out now, so a full disk is reported for this record and not for a later one.
  out.flush();
  if (!out) {
    // Closing makes the next call start over: it truncates the file and writes a header, so rows
    // added earlier are lost. The failbit is set after the close so the caller can still see the
    // failure.
    out.close();
    out.setstate(std::ios::failbit);
    throw std::runtime_error("Error writing file: cannot save instruction label file " +
                             path.string());
  }
}

// Convolution is a plain struct, which the Record<Set> template cannot match, so it and the next
// two records need overloads of their own.
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const Convolution& record) {
  AppendLabel<VynSet>(path, out, unit, record);
}
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const ActivationSetup& record) {
  AppendLabel<VynSet>(path, out, unit, record);
}
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const RequantizeSetup& record) {
  AppendLabel<VynSet>(path, out, unit, record);
}

// Supplies the definition that label_dump.h declares extern. It stands after the LabelColumns
// overloads and the name table that it uses.
template void DumpInstructionLabel(const std::filesystem::path&, const Program&);
// The rows of the records both sets share, for this set.
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const DepthwiseConv&);
// The alias stands for BasicLoadTile<VynSet>, from which both template arguments are deduced. The
// template's body is only in the impl header, so a shared record needs its line here for other
// sources to link.
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const LoadTile&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const StoreTile&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const LoadWeight&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const BiasAddSetup&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const ScaleSetup&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const RunPipeline&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const RunScale&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t, const RunMaxPool&);

}  // namespace ruvo::vyn

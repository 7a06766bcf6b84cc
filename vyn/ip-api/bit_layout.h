#pragma once
// The field model of every instruction word: a layout is a table of
// (width, repeat) from which the positions follow, packed from bit 0 with no
// gaps, and one writer that puts values into their fields.

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "vyn/ip-api/basic_instructions.h"

namespace ruvo::vyn {

inline constexpr int32_t kMaxInstructionBits = 512;
using InstructionBits = std::bitset<kMaxInstructionBits>;

struct FieldSpec {
  int32_t width = 0;  // bits of one element; a field of width 0 takes no bits
  int32_t repeat = 1;
};

// One field of a laid-out instruction: element i starts at start + i * width.
struct FieldDesc {
  int32_t start = 0;
  int32_t width = 0;
  int32_t repeat = 1;
  int32_t last = -1;  // start + width * repeat - 1
  InstructionBits mask;  // the low `width` bits
};

// Where an encoder's assertion messages say they come from.
struct EncodingDiagnostics {
  const char* source_file;
  int flag_order_line;
  int address_list_line;
};

// Writes "Assertion Failed: <condition> <file>:<line>" on standard error and
// throws std::length_error carrying that text and the detail.
[[noreturn]] void FailEncodingAssertion(const char* condition, const char* source_file, int line,
                                        const std::string& detail);

class Layout {
 public:
  // Throws std::invalid_argument for a negative width or repeat, or when
  // the fields take more than kMaxInstructionBits bits.
  explicit Layout(const std::vector<FieldSpec>& fields);

  // Fields are named by the enumerator of their position.
  template <class Field>
  const FieldDesc& operator[](Field field) const {
    return fields_.at(static_cast<size_t>(field));
  }
  size_t field_count() const { return fields_.size(); }
  int32_t size() const { return size_; }
  // The emitted width: the power of two not below size().
  int32_t word_width() const;

 private:
  std::vector<FieldDesc> fields_;
  int32_t size_ = 0;
};

// An instruction being assembled.
class InstructionWord {
 public:
  // Writes one element of a field; bits of the value above the field's
  // width are dropped, neighbouring fields stay as they are. Throws
  // std::out_of_range for an element at or beyond the field's repeat.
  void Set(const FieldDesc& field, const InstructionBits& value, int32_t element = 0);
  void Set(const FieldDesc& field, uint32_t value, int32_t element = 0);

  // Writes the list's length minus one (as a 32-bit value, so all ones for
  // an empty list) into `count` and the addresses into the elements of
  // `list`. A list longer than the field reports the assertion and throws.
  void SetAddressList(const FieldDesc& count, const FieldDesc& list, const AddressList& addresses,
                      const EncodingDiagnostics& diagnostics);

  const InstructionBits& bits() const { return bits_; }

 private:
  InstructionBits bits_;
};

// Appends an instruction as ceil(word_width / 32) 32-bit words, word k
// holding bits 32k to 32k + 31.
void AppendInstructionWords(const InstructionBits& bits, int32_t word_width,
                            std::vector<uint32_t>& words);

}  // namespace ruvo::vyn

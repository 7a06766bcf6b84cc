/*
 * Turns a table of field widths into bit positions, fills an instruction through them and cuts the
 * result into 32-bit words. A Layout is built first and supplies the FieldDesc that each
 * InstructionWord::Set call needs; the finished bits then go to AppendInstructionWords with the
 * layout's word_width.
 */
#include "vyn/ip-api/bit_layout.h"

#include <iostream>
#include <stdexcept>

#include "vyn/ip-api/math_helpers.h"

namespace ruvo::vyn {

// Only the exception carries the detail; standard error gets the shorter message, flushed before
// the throw.
void FailEncodingAssertion(const char* condition, const char* source_file, int line,
                           const std::string& detail) {
  const std::string message = std::string("Assertion Failed: ") + condition + " " + source_file +
                              ":" + std::to_string(line);
  std::cerr << message << std::endl;
  throw std::length_error(message + " (" + detail + ")");
}

Layout::Layout(const std::vector<FieldSpec>& fields) {
  fields_.reserve(fields.size());
  int64_t position = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& spec = fields[i];
    if (spec.width < 0 || spec.repeat < 0) {
      throw std::invalid_argument("instruction field " + std::to_string(i) +
                                  " has a negative width or repeat");
    }
    // Multiplied in 64 bits, so two large 32-bit values cannot overflow before the limit check.
    const int64_t bits = int64_t{spec.width} * spec.repeat;
    if (position + bits > kMaxInstructionBits) {
      throw std::invalid_argument("instruction layout needs more than " +
                                  std::to_string(kMaxInstructionBits) + " bits at field " +
                                  std::to_string(i));
    }
    FieldDesc desc;
    desc.start = static_cast<int32_t>(position);
    desc.width = spec.width;
    desc.repeat = spec.repeat;
    // A field that takes no bits ends at start - 1.
    desc.last = static_cast<int32_t>(position + bits - 1);
    // Width 4 shifts all ones right by 508, leaving the low four. Width 0 shifts by 512, which a
    // bitset defines as all zeros.
    desc.mask = ~InstructionBits() >> (kMaxInstructionBits - spec.width);
    fields_.push_back(desc);
    position += bits;
  }
  size_ = static_cast<int32_t>(position);
}

int32_t Layout::word_width() const { return int32_t{1} << Log2Ceil(size_); }

void InstructionWord::Set(const FieldDesc& field, const InstructionBits& value, int32_t element) {
  if (element < 0 || element >= field.repeat) {
    throw std::out_of_range("instruction field element " + std::to_string(element) +
                            " beyond its " + std::to_string(field.repeat) + " elements");
  }
  // With start 10 and width 8, element 2 begins at bit 26.
  const size_t shift = static_cast<size_t>(field.start) + size_t(element) * size_t(field.width);
  // Clearing first makes a second write replace the old value instead of merging with it.
  bits_ &= ~(field.mask << shift);
  bits_ |= (value & field.mask) << shift;
}

void InstructionWord::Set(const FieldDesc& field, uint32_t value, int32_t element) {
  Set(field, InstructionBits(value), element);
}

void InstructionWord::SetAddressList(const FieldDesc& count, const FieldDesc& list,
                                     const AddressList& addresses,
                                     const EncodingDiagnostics& diagnostics) {
  // Checked before any write, so a list that is too long leaves the word unchanged.
  if (addresses.size() > static_cast<size_t>(list.repeat)) {
    FailEncodingAssertion("value.size() <= data_field.repeat", diagnostics.source_file,
                          diagnostics.address_list_line,
                          std::to_string(addresses.size()) + " addresses for a field of " +
                              std::to_string(list.repeat));
  }
  Set(count, static_cast<uint32_t>(addresses.size() - 1));
  // Elements past the end of the list keep the bits they had.
  for (size_t i = 0; i < addresses.size(); ++i) {
    Set(list, addresses[i], static_cast<int32_t>(i));
  }
}

void AppendInstructionWords(const InstructionBits& bits, int32_t word_width,
                            std::vector<uint32_t>& words) {
  const InstructionBits low_word(0xFFFFFFFFu);
  // A width of 40 gives two words, lowest bits first. The mask keeps to_ulong from throwing on
  // higher bits.
  for (int32_t k = 0; k * 32 < word_width; ++k) {
    words.push_back(static_cast<uint32_t>(((bits >> (32 * size_t(k))) & low_word).to_ulong()));
  }
}

}  // namespace ruvo::vyn

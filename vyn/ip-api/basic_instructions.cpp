/*
 * Writes the pieces of a printed record straight to the stream, with Name placing the separators
 * for the Field overloads.
 */
#include "vyn/ip-api/basic_instructions.h"

#include <string>

namespace ruvo::vyn {

RecordPrinter::RecordPrinter(std::ostream& os, const char* record_name) : os_(os) {
  os_ << record_name << '(';
}

// Clears first_ after the first field, so two fields a and b give "a=1, b=2" with no leading
// comma.
void RecordPrinter::Name(const char* name) {
  if (!first_) os_ << ", ";
  first_ = false;
  os_ << name << '=';
}

RecordPrinter& RecordPrinter::Field(const char* name, uint32_t value) {
  Name(name);
  os_ << std::to_string(value);
  return *this;
}

RecordPrinter& RecordPrinter::Field(const char* name, int32_t value) {
  Name(name);
  os_ << std::to_string(value);
  return *this;
}

RecordPrinter& RecordPrinter::Field(const char* name, bool value) {
  Name(name);
  // A character rather than the bool itself keeps the text at 1 or 0 even under std::boolalpha.
  os_ << (value ? '1' : '0');
  return *this;
}

RecordPrinter& RecordPrinter::Field(const char* name, const AddressList& value) {
  Name(name);
  os_ << '[';
  for (size_t i = 0; i < value.size(); ++i) {
    if (i != 0) os_ << ", ";
    os_ << std::to_string(value[i]);
  }
  os_ << ']';
  return *this;
}

}  // namespace ruvo::vyn

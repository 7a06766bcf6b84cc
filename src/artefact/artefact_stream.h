#pragma once
// Reading and writing the top-level values of a compiled artefact: libnop
// values one after another, with nothing before, between or after them.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nop/base/encoding.h>

#include "ir/byte_buffer_io.h"

namespace ruvo::compile {

// Reads artefact values in order. The bytes come from the caller, so every
// failure (end of data, wrong kind, wrong member count, a length beyond the
// bytes left) throws std::runtime_error "Error: Deserialization: " + the
// libnop status text before any partly read value is handed on.
class ArtefactReader {
 public:
  explicit ArtefactReader(std::span<const uint8_t> bytes) : reader_(bytes) {}

  template <typename T>
  T Read(const char* prefix = "Error: Deserialization: ") {
    T value{};
    if (auto status = nop::Encoding<T>::Read(&value, &reader_); !status) {
      throw std::runtime_error(std::string(prefix) + status.GetErrorMessage());
    }
    return value;
  }

 private:
  ir::ByteSpanReader reader_;
};

// Appends artefact values in order.
class ArtefactWriter {
 public:
  template <typename T>
  ArtefactWriter& Write(const T& value) {
    nop::Encoding<T>::Write(value, &writer_);
    return *this;
  }
  std::vector<uint8_t> Take() { return writer_.Take(); }

 private:
  ir::ByteVectorWriter writer_;
};

}  // namespace ruvo::compile

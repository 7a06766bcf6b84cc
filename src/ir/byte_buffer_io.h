#pragma once
// libnop over bytes in memory. Stored bytes come from outside (files,
// artefacts), so the reader refuses every read, and every length that libnop
// announces through Ensure, that reaches past the bytes left: a string or
// binary claiming more bytes than remain is a "Stream Error" before anything
// is allocated for it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include <nop/base/encoding.h>
#include <nop/status.h>

namespace ruvo::ir {

class ByteSpanReader {
 public:
  explicit ByteSpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  nop::Status<void> Ensure(std::size_t size) const {
    if (size > remaining()) return nop::ErrorStatus::StreamError;
    return {};
  }

  nop::Status<void> Read(std::uint8_t* byte) { return Read(byte, byte + 1); }

  template <typename T>
    requires std::is_arithmetic_v<T>
  nop::Status<void> Read(T* begin, T* end) {
    const std::size_t length = static_cast<std::size_t>(end - begin) * sizeof(T);
    if (auto status = Ensure(length); !status) return status;
    if (length != 0) std::memcpy(begin, bytes_.data() + offset_, length);
    offset_ += length;
    return {};
  }

  nop::Status<void> Skip(std::size_t padding_bytes) {
    if (auto status = Ensure(padding_bytes); !status) return status;
    offset_ += padding_bytes;
    return {};
  }

  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// Appends to a byte vector; fails only by running out of memory.
class ByteVectorWriter {
 public:
  nop::Status<void> Prepare(std::size_t /*size*/) { return {}; }

  nop::Status<void> Write(std::uint8_t byte) {
    bytes_.push_back(byte);
    return {};
  }

  nop::Status<void> Write(const void* begin, const void* end) {
    const auto* first = static_cast<const std::uint8_t*>(begin);
    bytes_.insert(bytes_.end(), first, static_cast<const std::uint8_t*>(end));
    return {};
  }

  nop::Status<void> Skip(std::size_t padding_bytes, std::uint8_t padding_value = 0x00) {
    bytes_.insert(bytes_.end(), padding_bytes, padding_value);
    return {};
  }

  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The stored bytes of the values, one after another.
template <typename... T>
std::vector<std::uint8_t> EncodeToBytes(const T&... values) {
  ByteVectorWriter writer;
  (nop::Encoding<T>::Write(values, &writer), ...);
  return writer.Take();
}

// Reads the values one after another from the start of `bytes`, stopping at
// the first failure; bytes after the last value are ignored. A failed value
// is left partly filled, for the caller to discard.
template <typename... T>
nop::Status<void> DecodeFromBytes(std::span<const std::uint8_t> bytes, T*... values) {
  ByteSpanReader reader(bytes);
  nop::Status<void> status;
  ((status = nop::Encoding<T>::Read(values, &reader)) && ...);
  return status;
}

}  // namespace ruvo::ir

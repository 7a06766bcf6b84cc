// The plain C entry points, which must neither throw nor touch memory
// outside their arguments. The input is the architecture text, a zero, the
// operator or key, a zero, then one byte of output length and one byte whose
// low bits pass null for the text, the key and the output.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rvyn_arch.h"

namespace {

// The next field up to a zero byte (or the end), and the rest after it.
std::string Field(const uint8_t*& data, size_t& size) {
  std::string field;
  while (size > 0) {
    const char c = static_cast<char>(*data++);
    --size;
    if (c == '\0') break;
    field += c;
  }
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string arch = Field(data, size);
  const std::string key = Field(data, size);
  const uint64_t out_len = size > 0 ? data[0] : 21;
  const uint8_t nulls = size > 1 ? data[1] : 0;
  const char* arch_arg = (nulls & 1) ? nullptr : arch.c_str();
  const char* key_arg = (nulls & 2) ? nullptr : key.c_str();
  // Exactly out_len bytes, so that AddressSanitizer sees a write past them.
  const auto out = std::make_unique<char[]>(out_len);
  ArchSupportsOperator_Py(arch_arg, key_arg);
  QueryArchParameter_Py(arch_arg, key_arg, (nulls & 4) ? nullptr : out.get(), out_len);
  return 0;
}

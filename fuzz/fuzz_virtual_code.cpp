// A virtual-code file into Restore, then the code used as later compile
// stages use it: every record listed, new ids taken from the continued
// generator, and the code written and read again, which must list the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/code/virtual_code_file.h"

namespace {

using namespace ruvo::compile::instructions;
using Code = CodeEmitter<VirtualInstruction>;

std::string FilePath(const char* name) {
  return ruvo::fuzz::ProcessScratchPath("ruvo_fuzz_" + std::string(name)).string();
}

std::string Listing(const Code& code) {
  std::ostringstream text;
  for (const InstrId id : code) text << code(id) << '\n';
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = FilePath("virtual_code"), again = FilePath("virtual_code_again");
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ruvo::fuzz::UseOrRefuse([&] {
    const Code code = Restore(input);
    const std::string listing = Listing(code);
    Dump(code, again);
    if (Listing(Restore(again)) != listing) {
      std::fprintf(stderr, "Restored code does not survive a second file:\n%s", listing.c_str());
      std::abort();
    }
    IdGen& ids = *code.id_gen();
    ids.NewInstrId();
    ids.NewBuffer<DATA>();
    ids.NewBuffer<WEIGHT>();
    ids.NewBuffer<ACC>();
    ids.NewBuffer<SPILL>();
  });
  return 0;
}

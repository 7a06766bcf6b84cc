// A solution checkpoint file, read where a compile resumes from it: the
// first byte picks the checkpoint ("initial" or "flattened"), the rest is
// the file, and the seed model is compiled for "Simulator" with that
// checkpoint loaded, so a solution the reader accepts is scheduled,
// allocated and packed.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "checkpoint_model.h"
#include "fuzz_support.h"
#include "hv_compile.h"
#include "seed_models.h"
#include "virtual/scheduling/checkpoint_name.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::fuzz::QuietLogging();
  // Checkpoints live in the working directory: one of this process's own
  // (corpus paths are absolute, as dev.sh gives them).
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ruvo_fuzz_checkpoint_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  ruvo::fuzz::CheckpointModel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string checkpoint = data[0] % 2 == 0 ? "initial" : "flattened";
  const std::string path =
      ruvo::compile::schedule::CheckpointPath(ruvo::fuzz::kCheckpointSubgraph, checkpoint);
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  ruvo::fuzz::UseOrRefuse([&] {
    ruvo::compile::Compile(ruvo::fuzz::CheckpointModel(), ruvo::fuzz::kVynArch,
                           ruvo::fuzz::CheckpointConfig("load_solution: " + checkpoint));
  });
  std::filesystem::remove(path);
  return 0;
}

#pragma once
// The stand-in simulation library copied into a temporary library directory
// under a model's file name, the environment it needs, and what it recorded;
// everything changed is restored afterwards.

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "support/beside_executable.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ruvo::testing {

// An architecture of 16 lanes: "VYNT202L0002"'s keys with channels 16.
inline const char* kArchT16 =
    "channels: 16\na_width: 8\nacc_width: 32\nw_width: 8\ndata_mem_banks: 32\ndata_mem_bank_size: 4096\n"
    "weight_mem_banks: 32\nweight_mem_bank_size: 4096\nacc_mem_bank_size: 512\nmax_tile_height: 64\n"
    "max_tile_width: 64\nmax_kernel_side: 15\nmax_pad: 31\nmax_stride: 32\nmax_pool_window_side: 63\n"
    "max_image_width: 8192\nmax_data_buffer_size: 4294967296\nmax_weight_buffer_size: 4294967296\n"
    "max_weight_count: 14401\naxi_data_width: 256\nconvolution_unit_count: 6\ndepthwise_conv_unit_count: 0\n"
    "act_unit_count: 3\ntile_load_unit_count: 2\ntile_store_unit_count: 2\nweight_load_unit_count: 4\n"
    "memory_porting: OnePort\ndata_row_merge: 8\nnum_data_targets: 6\nreduction_chain_length: 6\n"
    "weight_loading_direction: Horizontal\n";

// Sets (or, given nothing, unsets) one environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Works in `dir` for its lifetime.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDir() { std::filesystem::current_path(saved_); }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path saved_;
};

// The stand-in as "SimulatorK010.so" in a fresh RUVO_VER_LIB_DIR.
class StandInLibrary {
 public:
  StandInLibrary() : lib_dir_("RUVO_VER_LIB_DIR", dir_.path().string()) {
    std::filesystem::copy_file(BesideExecutable(RUVO_SIM_STAND_IN), path());
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path path() const { return dir_.path() / "SimulatorK010.so"; }

  // What this copy of the stand-in recorded since the last call.
  std::vector<std::string> Calls() const {
    void* handle = dlopen(path().c_str(), RTLD_LAZY);
    if (handle == nullptr) {
      ADD_FAILURE() << dlerror();
      return {};
    }
    using Take = std::vector<std::string> (*)();
    return reinterpret_cast<Take>(dlsym(handle, "TakeStandInCalls"))();
  }

 private:
  TempDir dir_;
  ScopedEnv lib_dir_;
};

// A stand-in program image: the cycle count, then (source, destination,
// length) copies, every number little-endian.
struct Copy {
  uint32_t source;
  uint32_t destination;
  uint32_t length;
};

inline std::vector<uint8_t> Program(uint64_t cycles, std::initializer_list<Copy> copies = {}) {
  std::vector<uint8_t> image;
  auto put = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) image.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(cycles, 8);
  for (const Copy& c : copies) {
    put(c.source, 4);
    put(c.destination, 4);
    put(c.length, 4);
  }
  return image;
}

}  // namespace ruvo::testing

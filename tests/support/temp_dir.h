#pragma once
// A fresh directory for the running test, removed with everything in it.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ruvo::testing {

class TempDir {
 public:
  // A death test's child runs the test again up to the statement that ends
  // it, so it takes its parent's directory, which the parent removes: one
  // of its own would outlive it.
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("ruvo_" + std::to_string(::testing::internal::InDeathTestChild() ? ::getppid() : ::getpid()) +
               "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs in the directory for the test and goes back after.
class InCurrentDirectory {
 public:
  explicit InCurrentDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InCurrentDirectory() { std::filesystem::current_path(previous_); }
  InCurrentDirectory(const InCurrentDirectory&) = delete;
  InCurrentDirectory& operator=(const InCurrentDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace ruvo::testing

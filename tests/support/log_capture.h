/*
 * A capture registers itself as a glog sink for its lifetime and stores matching messages under a
 * mutex, since several threads may log at once.
 */
#pragma once
// The messages glog logs at one severity while a capture lives.

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace ruvo::testing {

class LogCapture : public google::LogSink {
 public:
  explicit LogCapture(google::LogSeverity severity = google::GLOG_INFO) : severity_(severity) {
    google::AddLogSink(this);
  }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    // The match is exact: a capture for INFO ignores warnings and errors.
    if (severity != severity_) return;
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(message, length);
  }
  // Returns a copy, which later messages cannot change.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  const google::LogSeverity severity_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ruvo::testing

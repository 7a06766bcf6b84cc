#pragma once
// A generator of ids for one kind of scheduling record (super convolutions,
// their groups, interconnect groups, buffer instances). The partitions of one
// run draw from a shared generator on several threads, so each id is taken
// under the generator's lock; the first id is 1 and no id is handed out twice.

#include <cstdint>
#include <mutex>

namespace ruvo::compile::schedule {

template <class T>
class IdGen {
 public:
  using Id = uint64_t;

  Id Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++last_;
  }

  // The last id handed out (0 before any).
  Id last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

  // Ids handed out from now on are above id, for ids that came from
  // elsewhere (a checkpoint file) or a range of its own.
  void SkipPast(Id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id > last_) last_ = id;
  }

 private:
  mutable std::mutex mutex_;
  Id last_ = 0;
};

}  // namespace ruvo::compile::schedule

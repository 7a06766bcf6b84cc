#pragma once
// Events still to come: earliest cycle first and, at one cycle, in the order
// they were added. A heap over vectors that the owner keeps from run to run,
// so that once the first run has sized them events allocate nothing.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ruvo {

template <class Payload>
class OrderedEvents {
 public:
  void clear() {
    heap_.clear();
    added_ = 0;
  }
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

  void emplace(int64_t at, Payload payload) {
    heap_.push_back(Event{at, added_++, payload});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }

  // The cycle of the next event; the queue must not be empty.
  int64_t earliest() const { return heap_.front().at; }

  // Takes out every event of the earliest cycle, in the order added. The
  // list stays valid until the next call.
  const std::vector<Payload>& PopEarliest() {
    taken_.clear();
    const int64_t at = earliest();
    while (!heap_.empty() && heap_.front().at == at) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      taken_.push_back(heap_.back().payload);
      heap_.pop_back();
    }
    return taken_;
  }

 private:
  struct Event {
    int64_t at;
    uint64_t order;
    Payload payload;
  };
  static bool Later(const Event& a, const Event& b) {
    return a.at != b.at ? a.at > b.at : a.order > b.order;
  }

  std::vector<Event> heap_;
  uint64_t added_ = 0;
  std::vector<Payload> taken_;
};

}  // namespace ruvo

/*
 * Flattens a code and its buffer ledger into numbered tables, then ties them to one solution at a
 * time. Build numbers the roots in ledger order and the instructions in code order, and stores
 * each instruction's accesses as index ranges into shared arrays. Resolve needs those roots: it
 * walks the solution's instances and banks alongside them and leaves slots that point into the
 * caller's ports. ResetCounters then restarts the counts over the same slots.
 */
#include "virtual/scheduling/dense_accesses.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

namespace ruvo::compile::schedule {

using buffer::XBuf;
using instructions::InstrId;

void DenseAccesses::Build(const Code& code, const BufferLedger& ledger,
                          const LatencyLedger& latencies) {
  // Afresh: a Build that threw left its tables half made.
  *this = DenseAccesses();
  // A dense_hash_map needs its empty key before the first insertion, and the assignment above has
  // replaced the whole table, so it is set on every Build.
  index_.set_empty_key(InstrId{0});
  std::map<XBuf, int32_t> root_index;
  for (const XBuf& buf : ledger.roots) {
    const auto r = static_cast<int32_t>(roots_.size());
    root_index.emplace(buf, r);
    Root root{buf, std::holds_alternative<buffer::Buffer<buffer::DATA>>(buf), 0, 0, 0};
    if (const auto traits = ledger.traits.find(buf); traits != ledger.traits.end()) {
      root.size = traits->second.size;
    }
    if (const auto found = ledger.producers.find(buf); found != ledger.producers.end()) {
      root.producers = static_cast<int64_t>(found->second.size());
    }
    if (const auto found = ledger.consumers.find(buf); found != ledger.consumers.end()) {
      root.consumers = static_cast<int64_t>(found->second.size());
    }
    roots_.push_back(root);
  }
  // Ranges are kept as offsets because the array still grows and may move. If the first
  // instruction reads two roots and writes one, its reads are 0 to 2, its writes 2 to 3, and the
  // next instruction's reads begin at 3.
  const auto add_roots = [&](const std::set<XBuf>& bufs, uint32_t& begin, uint32_t& end) {
    begin = static_cast<uint32_t>(roots_of_.size());
    for (const XBuf& buf : bufs) {
      const auto found = root_index.find(buf);
      if (found == root_index.end()) {
        std::ostringstream os;
        os << "The buffer ledger has no root " << buf;
        throw std::out_of_range(os.str());
      }
      roots_of_.push_back(found->second);
    }
    end = static_cast<uint32_t>(roots_of_.size());
  };
  const auto add_accs = [&](const std::set<buffer::Buffer<buffer::ACC>>& accs, uint32_t& begin,
                            uint32_t& end) {
    begin = static_cast<uint32_t>(accs_.size());
    accs_.insert(accs_.end(), accs.begin(), accs.end());
    end = static_cast<uint32_t>(accs_.size());
  };
  for (const InstrId id : code) {
    index_[id] = static_cast<int32_t>(instructions_.size());
    Instruction& i = instructions_.emplace_back();
    i.id = id;
    // A merge has none: it never runs on a unit.
    if (const LatencyLedger::Latencies* latency = latencies.find(id)) {
      i.has_latencies = true;
      i.module = latency->first;
      i.data = latency->second;
    }
    add_roots(ledger.reads.at(id), i.reads_begin, i.reads_end);
    add_roots(ledger.writes.at(id), i.writes_begin, i.writes_end);
    add_accs(ledger.acc_reads.at(id), i.acc_reads_begin, i.acc_reads_end);
    add_accs(ledger.acc_writes.at(id), i.acc_writes_begin, i.acc_writes_end);
  }
  // Set last, so built() stays false after a Build that threw.
  built_ = true;
}

int32_t DenseAccesses::IndexOf(InstrId id) const {
  const auto found = index_.find(id);
  if (found == index_.end()) throw std::out_of_range("The code has no instruction " + to_string(id));
  return found->second;
}

// Hands its argument back, so a caller can check and read the latencies in one expression.
const DenseAccesses::Instruction& DenseAccesses::Timed(const Instruction& i) const {
  if (!i.has_latencies) throw std::out_of_range("No latencies for " + to_string(i.id));
  return i;
}

// The slots keep pointers into ports, so the map and the entries of the banks used must live as
// long as the slots are in use. A bank added to ports later is not seen until the next Resolve.
void DenseAccesses::Resolve(const Solution& solution, Ports& ports) {
  slots_.clear();
  slot_begin_.clear();
  // Roots ascend, as the keys of both tables do: one walk through each
  // instead of a search per root and instance.
  auto instances = solution.instances_of.begin();
  auto banks = solution.bank_of.begin();
  for (const Root& root : roots_) {
    slot_begin_.push_back(static_cast<int32_t>(slots_.size()));
    // An accumulator still gets its slot_begin_ entry above, which leaves it an empty range and
    // keeps the numbering in step with roots_.
    if (std::holds_alternative<buffer::Buffer<buffer::ACC>>(root.buf)) continue;
    while (instances != solution.instances_of.end() && instances->first < root.buf) ++instances;
    if (instances == solution.instances_of.end() || instances->first != root.buf) {
      throw std::out_of_range("map::at");
    }
    while (banks != solution.bank_of.end() && banks->first.id < root.buf) ++banks;
    // Bounds this root's bank entries. banks itself stays at their start, because every instance
    // searches the range from the beginning.
    auto banks_end = banks;
    while (banks_end != solution.bank_of.end() && banks_end->first.id == root.buf) ++banks_end;
    for (const auto dup : instances->second) {
      Slot& slot = slots_.emplace_back();
      slot.instance = BufInstance{root.buf, dup};
      const auto bank = std::find_if(banks, banks_end, [&](const auto& entry) { return entry.first.dup == dup; });
      if (bank == banks_end) continue;
      slot.has_bank = true;
      slot.bank = bank->second;
      // Looked up with find, since operator[] would add an empty entry to the caller's map.
      const auto bank_ports = ports.find(bank->second);
      if (bank_ports != ports.end()) slot.ports = &bank_ports->second;
    }
  }
  // The closing entry lets slots_of read r + 1 for the last root too: roots with 2, 0 and 1
  // instances give 0, 2, 2, 3.
  slot_begin_.push_back(static_cast<int32_t>(slots_.size()));
  ResetCounters();
}

// Instances, banks and port pointers stay, so another run of the same solution needs no new walk.
// The spans in the ports are not touched here.
void DenseAccesses::ResetCounters() {
  counters_.resize(roots_.size());
  for (size_t r = 0; r < roots_.size(); ++r) {
    counters_[r] =
        RootCounters{roots_[r].producers, roots_[r].consumers, slot_begin_[r] < slot_begin_[r + 1]};
    for (int32_t k = slot_begin_[r]; k < slot_begin_[r + 1]; ++k) {
      slots_[static_cast<size_t>(k)].readers = 0;
    }
  }
}

}  // namespace ruvo::compile::schedule

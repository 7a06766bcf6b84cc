// The parallel optimisation: a partition cut along time into pieces that
// are optimised on the compile's second pool and merged again. Each piece
// draws ids from a range of its own, so the result never depends on which
// task ran first.

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread_pool/thread_pool.hpp>
#include <utility>
#include <vector>

#include "config/scheduler_config.h"
#include "io/file_replace.h"
#include "virtual/scheduling/code_partitioning.h"
#include "virtual/scheduling/optimization_aborted.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/partition_merge.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile::schedule {
namespace {

// Far more ids than a piece's budget can draw.
constexpr uint64_t kPieceIdRange = uint64_t{1} << 32;

// The tasks of the pieces: however the caller leaves, every task has ended
// before the pieces it works on go away. Leaving without Collect (an
// exception while submitting) stops the tasks through the error flag.
class PieceTasks {
 public:
  PieceTasks(size_t count, std::atomic<bool>& error) : error_(error) { futures_.reserve(count); }
  PieceTasks(const PieceTasks&) = delete;
  PieceTasks& operator=(const PieceTasks&) = delete;
  ~PieceTasks() {
    if (!collected_) error_ = true;
    for (std::future<bool>& future : futures_) {
      if (future.valid()) future.wait();
    }
  }

  // Reserved room: adding never throws once the task is submitted.
  void Add(std::future<bool> future) { futures_.push_back(std::move(future)); }

  // Waits for all, then throws the failure of the lowest-numbered piece
  // that was not aborted, else the lowest-numbered abort, unchanged.
  void Collect() {
    for (std::future<bool>& future : futures_) future.wait();
    collected_ = true;
    std::exception_ptr failure;
    std::exception_ptr abort;
    for (std::future<bool>& future : futures_) {
      try {
        future.get();
      } catch (const OptimizationAborted&) {
        if (!abort) abort = std::current_exception();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (abort) std::rethrow_exception(abort);
  }

 private:
  std::atomic<bool>& error_;
  std::vector<std::future<bool>> futures_;
  bool collected_ = false;
};

// The start of piece k's range above a shared generator's last id.
uint64_t RangeStart(uint64_t base, size_t k) { return base + kPieceIdRange * k; }

void CheckInRange(uint64_t last, uint64_t base, size_t k, const std::string& name,
                  const char* what) {
  if (last > RangeStart(base, k + 1)) {
    throw std::overflow_error(name + ": piece " + std::to_string(k) + " drew " + what +
                              " ids beyond its range");
  }
}

}  // namespace

Partition Scheduler::PartitionAndOptimize(Partition partition, int parts,
                                          std::atomic<bool>& stop, std::atomic<bool>& error) {
  std::vector<Partition> pieces =
      partitioning::CreatePartitions(partition, run_.random, parts, name_);
  if (pieces.empty()) return partition;

  IdGen<BufInstance>& shared_instances = partition.instance_id_gen();
  const std::shared_ptr<IdGen<InterconnectConvGroup>> shared_groups =
      partition.solution().interconnect_group_id_gen;
  const uint64_t instance_base = shared_instances.last();
  const uint64_t group_base = shared_groups ? shared_groups->last() : 0;
  std::vector<std::unique_ptr<IdGen<BufInstance>>> instance_gens;
  std::vector<std::shared_ptr<IdGen<InterconnectConvGroup>>> group_gens;
  for (size_t k = 0; k < pieces.size(); ++k) {
    instance_gens.push_back(std::make_unique<IdGen<BufInstance>>());
    instance_gens.back()->SkipPast(RangeStart(instance_base, k));
    pieces[k].set_instance_id_gen(*instance_gens.back());
    // Without a shared generator a piece has none either, as the whole would.
    if (shared_groups) {
      group_gens.push_back(std::make_shared<IdGen<InterconnectConvGroup>>());
      group_gens.back()->SkipPast(RangeStart(group_base, k));
      pieces[k].solution().interconnect_group_id_gen = group_gens.back();
    }
  }

  const int main = static_cast<int>(config_->main_scheduling_iterations);
  const std::string stem = io::SafeFileName(name_) + "_partition";
  {
    PieceTasks tasks(pieces.size(), error);
    for (size_t k = 0; k < pieces.size(); ++k) {
      Partition& piece = pieces[k];
      tasks.Add(pool_.Submit([this, &piece, &stop, &error, main, piece_stem = stem + std::to_string(k)] {
        try {
          OptimizePartition(piece, 0, main, stop, error, piece_stem);
        } catch (...) {
          error = true;
          throw;
        }
        return true;
      }));
    }
    tasks.Collect();
  }

  for (size_t k = 0; k < pieces.size(); ++k) {
    CheckInRange(instance_gens[k]->last(), instance_base, k, name_, "instance");
    if (shared_groups) CheckInRange(group_gens[k]->last(), group_base, k, name_, "group");
  }
  shared_instances.SkipPast(RangeStart(instance_base, pieces.size()));
  if (shared_groups) shared_groups->SkipPast(RangeStart(group_base, pieces.size()));
  for (Partition& piece : pieces) {
    piece.set_instance_id_gen(shared_instances);
    piece.solution().interconnect_group_id_gen = shared_groups;
  }
  return partitioning::Merge(pieces);
}

}  // namespace ruvo::compile::schedule

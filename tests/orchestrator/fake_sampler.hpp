#pragma once
// A sampler that reports the percentages a test sets.

#include "orchestrator/resource_sampler.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qf::orchestrator::testing {

class FakeSampler final : public ResourceSampler {
 public:
  void set(double cpu, double memory, double disk) {
    std::lock_guard lock(mu_);
    cpu_ = cpu;
    memory_ = memory;
    disk_ = disk;
  }

  // Each reading moves the CPU counters by 1000 units, `cpu` percent of
  // them busy, so the usage between any two readings is `cpu`.
  CpuTimes cpu_times() override {
    std::lock_guard lock(mu_);
    thread_ = std::this_thread::get_id();
    times_.total += 1000;
    times_.busy += static_cast<uint64_t>(cpu_ * 10.0 + 0.5);
    return times_;
  }
  MemoryInfo memory() override {
    std::lock_guard lock(mu_);
    return {1'000'000, static_cast<uint64_t>(1'000'000 - memory_ * 10'000.0 + 0.5)};
  }
  std::vector<DiskSpace> disks() override {
    std::lock_guard lock(mu_);
    ++disk_reads_;
    return {{1'000'000, static_cast<uint64_t>(1'000'000 - disk_ * 10'000.0 + 0.5)}};
  }

  int disk_reads() const {
    std::lock_guard lock(mu_);
    return disk_reads_;
  }
  std::thread::id last_thread() const {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  mutable std::mutex mu_;
  double cpu_ = 0, memory_ = 0, disk_ = 0;
  CpuTimes times_;
  int disk_reads_ = 0;
  std::thread::id thread_;
};

}  // namespace qf::orchestrator::testing

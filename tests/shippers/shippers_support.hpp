#pragma once
// Fakes and helpers shared by the shipper tests.

#include "inventory/inventory_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_support.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "support/instrumented.hpp"
#include "types/log_event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qf::shippers::testing {

using namespace std::chrono_literals;

// Runs the body on the runtime under a bound, so a lost wake-up fails the
// test instead of hanging it.
inline void run(runtime::Runtime& rt, runtime::Task<void> body,
                runtime::Clock::duration bound = 30s * testing_support::kSlowdown) {
  runtime::testing::run(rt, std::move(body), bound);
}

// An event whose payload names it, so files and channels can be checked by
// text.
inline types::LogEventPtr event(const std::string& raw) {
  return types::LogEventBuilder().raw(types::SharedBytes(raw)).build_shared().value();
}

// The payloads of the NDJSON lines of a file, in order; a line that is not a
// whole event fails the test.
inline std::vector<std::string> payloads_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> out;
  if (!text.empty() && text.back() != '\n') ADD_FAILURE() << file << " ends with a partial line";
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    auto ev = types::LogEvent::from_json(std::string_view(text).substr(at, nl - at));
    if (!ev) {
      ADD_FAILURE() << "not an event line in " << file << ": " << text.substr(at, std::min<size_t>(nl - at, 80));
    } else {
      out.push_back(std::string(ev->raw_text().view()));
    }
    at = nl + 1;
  }
  return out;
}

// Polls a condition nothing signals (a file growing, another task's
// progress).
inline runtime::Task<bool> eventually(std::function<bool()> pred, runtime::Clock::duration limit = 10s) {
  const auto deadline = runtime::Clock::now() + limit;
  while (!pred()) {
    if (runtime::Clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(1ms);
  }
  co_return true;
}

// Records what a shipper tells the delivery queue.
class RecordingQueue final : public inventory::InventoryBackend {
 public:
  runtime::Task<Result<void>> enqueue(types::LogEventPtr event, std::vector<config::ShipperType>) override {
    std::lock_guard lock(mu_);
    enqueued_.push_back(std::move(event));
    co_return ok();
  }
  runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr> events, config::ShipperType) override {
    std::lock_guard lock(mu_);
    enqueued_.insert(enqueued_.end(), events.begin(), events.end());
    co_return ok();
  }
  runtime::Task<Result<void>> enqueue_batch_for(std::vector<types::LogEventPtr> events, config::ShipperType,
                                                std::string sink) override {
    std::lock_guard lock(mu_);
    owed_.insert(owed_.end(), events.size(), sink);
    enqueued_.insert(enqueued_.end(), events.begin(), events.end());
    co_return ok();
  }
  // While refuse_offers(true): a running sink's offer is refused as a full
  // queue with back-pressure refuses it (enqueues at stops are taken).
  runtime::Task<Result<void>> offer_batch(std::vector<types::LogEventPtr> events, config::ShipperType kind,
                                          std::string sink) override {
    {
      std::lock_guard lock(mu_);
      if (refusing_) {
        ++refused_offers_;
        co_return Error(ErrorKind::unavailable, "inventory is full; backpressure enabled");
      }
    }
    co_return co_await enqueue_batch_for(std::move(events), kind, std::move(sink));
  }
  void refuse_offers(bool refuse) {
    std::lock_guard lock(mu_);
    refusing_ = refuse;
  }
  size_t refused_offers() const {
    std::lock_guard lock(mu_);
    return refused_offers_;
  }
  void confirm(config::ShipperType, inventory::MessageId id) override { note(confirmed_, id); }
  void report_failure(config::ShipperType, inventory::MessageId id) override { note(failed_, id); }
  void release(config::ShipperType, inventory::MessageId id) override { note(released_, id); }
  void request_flush(config::ShipperType) override {
    std::lock_guard lock(mu_);
    ++flushes_;
  }
  void set_away(config::ShipperType, const std::string& sink, bool away) override {
    std::lock_guard lock(mu_);
    away_calls_.emplace_back(sink, away);
  }
  void probe(config::ShipperType, const std::string& sink) override {
    std::lock_guard lock(mu_);
    probes_.push_back(sink);
  }

  std::vector<inventory::MessageId> confirmed() const { return copy(confirmed_); }
  std::vector<inventory::MessageId> failed() const { return copy(failed_); }
  std::vector<inventory::MessageId> released() const { return copy(released_); }
  // The sink each event queued for one sink is owed to, in order.
  std::vector<std::string> owed() const {
    std::lock_guard lock(mu_);
    return owed_;
  }
  size_t enqueued() const {
    std::lock_guard lock(mu_);
    return enqueued_.size();
  }
  // Redelivery passes asked for.
  size_t flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  // What sinks said of their peer, in order: (sink, away).
  std::vector<std::pair<std::string, bool>> away_calls() const {
    std::lock_guard lock(mu_);
    return away_calls_;
  }
  // The sinks that asked for a probe, one entry per ask.
  std::vector<std::string> probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  void note(std::vector<inventory::MessageId>& v, inventory::MessageId id) {
    std::lock_guard lock(mu_);
    v.push_back(id);
  }
  std::vector<inventory::MessageId> copy(const std::vector<inventory::MessageId>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  mutable std::mutex mu_;
  std::vector<types::LogEventPtr> enqueued_;
  std::vector<std::string> owed_;
  std::vector<inventory::MessageId> confirmed_, failed_, released_;
  size_t flushes_ = 0;
  std::vector<std::pair<std::string, bool>> away_calls_;
  std::vector<std::string> probes_;
  bool refusing_ = false;
  size_t refused_offers_ = 0;
};

}  // namespace qf::shippers::testing

#pragma once
// Replaces every log sink with a ring buffer for the test's lifetime and
// restores the sinks and the default filter afterwards. Lines read as
// "<logger> <level> <message>".

#include "runtime/log.hpp"
#include "runtime/log_sinks.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qf::testing_support {

class LogCapture {
 public:
  LogCapture() : saved_(log::sinks()), ring_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    ring_->set_pattern("%n %l %v");
    log::set_sinks({ring_});
  }
  ~LogCapture() {
    log::set_sinks(saved_);
    log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto v = ring_->last_formatted();
    for (auto& l : v)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return v;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  // How many lines hold `text`.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  std::vector<spdlog::sink_ptr> saved_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
};

}  // namespace qf::testing_support

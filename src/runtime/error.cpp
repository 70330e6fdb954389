#include "runtime/error.hpp"

namespace qf {

namespace {
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}
}  // namespace

const std::string& Error::message() const { return chain_.empty() ? empty_text() : chain_.back(); }

const std::string& Error::root_cause() const { return chain_.empty() ? empty_text() : chain_.front(); }

std::string Error::full() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it) {
      out += "\n    ";
      out += *it;
    }
  }
  return out;
}

}  // namespace qf

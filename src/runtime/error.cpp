/*
 * Classifies system codes and exceptions as Error values and renders their context chains as text.
 * error_from passes on an Error that an exception already carries and otherwise uses kind_of for
 * codes. The chain is stored innermost first, so the text functions walk it in reverse.
 */
#include "runtime/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace qf {

namespace {
// message() and root_cause() return references, so an empty chain needs a string that outlives the
// call.
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}
}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::internal: return "internal";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::closed: return "closed";
  }
  return "internal";
}

// Comparison with errc goes through the code's category, so codes of different categories that map
// to one generic condition get the same kind. A code in no group reads as internal.
ErrorKind kind_of(const std::error_code& ec) {
  using std::errc;
  if (!ec) return ErrorKind::internal;
  if (ec == errc::timed_out) return ErrorKind::timed_out;
  // EDQUOT has no errc enumerator, hence the explicit generic condition at the end of this test.
  if (ec == errc::connection_refused || ec == errc::connection_reset || ec == errc::connection_aborted ||
      ec == errc::host_unreachable || ec == errc::network_unreachable || ec == errc::network_down ||
      ec == errc::network_reset || ec == errc::not_connected || ec == errc::resource_unavailable_try_again ||
      ec == errc::too_many_files_open || ec == errc::not_enough_memory || ec == errc::no_buffer_space ||
      ec == errc::no_space_on_device || ec == std::error_condition(EDQUOT, std::generic_category()))
    return ErrorKind::unavailable;
  if (ec == errc::no_such_file_or_directory || ec == errc::no_such_device_or_address || ec == errc::no_such_device)
    return ErrorKind::not_found;
  if (ec == errc::file_exists || ec == errc::device_or_resource_busy || ec == errc::resource_deadlock_would_occur ||
      ec == errc::no_lock_available || ec == errc::address_in_use || ec == errc::text_file_busy)
    return ErrorKind::conflict;
  if (ec == errc::invalid_argument || ec == errc::illegal_byte_sequence || ec == errc::bad_message ||
      ec == errc::filename_too_long || ec == errc::argument_out_of_domain || ec == errc::result_out_of_range)
    return ErrorKind::invalid_input;
  if (ec == errc::broken_pipe || ec == errc::operation_canceled) return ErrorKind::closed;
  return ErrorKind::internal;
}

// Handlers run from specific to general: a std::exception handler placed earlier would catch the
// others' types and lose their kind.
Error error_from(const std::exception_ptr& e) {
  if (!e) return Error("no exception");
  try {
    std::rethrow_exception(e);
  } catch (const ErrorException& x) {
    return x.error();
  } catch (const boost::system::system_error& x) {
    const boost::system::error_code& code = x.code();
    // Asio's eof has its own category and matches no errc, so kind_of would make it internal.
    if (code == boost::asio::error::eof) return Error(ErrorKind::closed, x.what());
    return Error(kind_of(std::error_code(code)), x.what());
  } catch (const std::system_error& x) {
    return Error(kind_of(x.code()), x.what());
  } catch (const std::exception& x) {
    return Error(x.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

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
  std::string out = message();
  const std::size_t causes = chain_.empty() ? 0 : chain_.size() - 1;
  if (causes == 0) return out;
  out += "\n\nCaused by:";
  // A number takes five columns plus ": ", so the numbered indent is seven spaces. The chain
  // {"disk full", "write failed", "save failed"} gives "save failed", then "    0: write failed"
  // and "    1: disk full".
  const bool numbered = causes >= 2;
  const std::string_view indent = numbered ? "       " : "    ";
  std::size_t number = 0;
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it, ++number) {
    out += '\n';
    if (numbered) out += fmt::format("{:>5}: ", number);
    else out += indent;
    const std::string& line = *it;
    std::size_t start = 0;
    // Each line break inside a cause is followed by the indent; the append after the loop writes
    // what remains, or the whole cause when it has no break.
    for (std::size_t nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n', start)) {
      out.append(line, start, nl - start);
      out += '\n';
      out += indent;
      start = nl + 1;
    }
    out.append(line, start, std::string::npos);
  }
  return out;
}

}  // namespace qf

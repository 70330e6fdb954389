/*
 * Decides whether a sink's settings can go with a transactional producer, and works out the
 * transaction time-out for one. Both public functions read the record together with its `extra`
 * properties: an integer time-out in `extra` wins over the record's member, and the aliases of a
 * property count as one. check_transactional stops at the first conflict and returns an error
 * naming the setting. transaction_timeout_ms neither fails nor runs that check, so a caller has to
 * run it separately.
 */
#include "config/sinks/kafka_transactional.hpp"

#include "config/sinks/kafka_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config {

namespace {

using Names = std::vector<std::string_view>;

// An `extra` entry the client will take for a property known under
// `names` (its aliases): of several, the one set last (ascending key order).
const std::pair<const std::string, std::string>* extra_entry(const std::map<std::string, std::string>& extra,
                                                             const Names& names) {
  const std::pair<const std::string, std::string>* found = nullptr;
  // The loop does not stop at a match, so the greatest key wins: with both "delivery.timeout.ms"
  // and "message.timeout.ms" set, the second is returned. The order inside `names` has no effect.
  // The pointer leads into `extra` and is good only while that entry exists.
  for (const auto& e : extra)
    if (std::find(names.begin(), names.end(), e.first) != names.end()) found = &e;
  return found;
}

// None when the text is no integer (the client refuses it itself).
std::optional<int64_t> integer(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be used up: "5" and "-1" pass, while "5s", "+5" and a number too large
  // for int64_t give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool false_text(std::string_view text) {
  std::string t(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "false" || t == "f" || t == "0" || t == "no" || t == "off";
}

const Names kMessageTimeout = {"delivery.timeout.ms", "message.timeout.ms"};
const Names kSocketTimeout = {"socket.timeout.ms"};

int64_t effective_ms(const std::map<std::string, std::string>& extra, const Names& names, int64_t record_value) {
  // An entry that is no integer falls back to the record's value, not to another alias that may
  // also be set.
  if (const auto* e = extra_entry(extra, names))
    if (auto v = integer(e->second)) return *v;
  return record_value;
}

}  // namespace

uint32_t transaction_timeout_ms(const KafkaSinkConfig& sink) {
  const int64_t message = effective_ms(sink.extra, kMessageTimeout, sink.timeouts.message_timeout_ms);
  const int64_t socket = effective_ms(sink.extra, kSocketTimeout, sink.timeouts.effective_socket_timeout_ms());
  // With the record's defaults the three terms are 60000, 300000 and 60000, which gives 300000. A
  // message time-out of 0 adds nothing to the maximum, and a setting above 2147483647 is cut to
  // that value.
  return static_cast<uint32_t>(
      std::clamp<int64_t>(std::max({int64_t{kDefaultTransactionTimeoutMs}, message, socket}), 0, INT32_MAX));
}

Result<void> check_transactional(const KafkaSinkConfig& sink) {
  if (!sink.transactional_id) return ok();
  const auto refuse = [](std::string why) {
    return Error(ErrorKind::invalid_input,
                 fmt::format("`transactional_id` makes a transactional producer, which {}", why));
  };
  // Of the record's levels only `none` is refused: `leader` is the member's default, so it cannot
  // be told from a setting that was left out.
  if (sink.acks == KafkaAcks::None) return refuse("needs acks from all replicas: `acks` is `none`");
  if (const auto* e = extra_entry(sink.extra, {"acks", "request.required.acks"});
      e && e->second != "all" && e->second != "-1")
    return refuse(fmt::format("needs acks=all: `extra` sets \"{}\" to \"{}\"", e->first, e->second));
  if (const auto* e = extra_entry(sink.extra, {"enable.idempotence"}); e && false_text(e->second))
    return refuse(fmt::format("is idempotent: `extra` sets \"{}\" to \"{}\"", e->first, e->second));
  // An entry in `extra` hides the record's count altogether: "retries" set to "3" passes even when
  // max_retries is 0.
  if (const auto* e = extra_entry(sink.extra, {"message.send.max.retries", "retries"})) {
    if (auto v = integer(e->second); v && *v < 1)
      return refuse(fmt::format("needs at least one retry: `extra` sets \"{}\" to \"{}\"", e->first, e->second));
  } else if (sink.retries.max_retries < 1) {
    return refuse(fmt::format("needs at least one retry: `retries.max_retries` is {}", sink.retries.max_retries));
  }
  if (const auto* e = extra_entry(sink.extra, {"max.in.flight", "max.in.flight.requests.per.connection"})) {
    if (auto v = integer(e->second); v && *v > 5)
      return refuse(fmt::format("allows at most 5 requests in flight: `extra` sets \"{}\" to \"{}\"", e->first,
                                e->second));
  }
  const auto* message_extra = extra_entry(sink.extra, kMessageTimeout);
  const std::string message_name = message_extra ? fmt::format("`extra` \"{}\"", message_extra->first)
                                                 : std::string("`timeouts.message_timeout_ms`");
  const int64_t message = effective_ms(sink.extra, kMessageTimeout, sink.timeouts.message_timeout_ms);
  // 0 has to be caught here, because as a plain number it would pass the comparison with the
  // transaction time-out below.
  if (message == 0)
    return refuse(fmt::format("needs a message time-out within its transaction time-out: {} is 0 (no limit)",
                              message_name));
  if (const auto* e = extra_entry(sink.extra, {"transaction.timeout.ms"})) {
    if (auto t = integer(e->second)) {
      // Equal time-outs pass. With the default message time-out of 300000, a transaction time-out
      // of 60000 is refused.
      if (*t < message)
        return refuse(fmt::format("needs a transaction time-out not below the message time-out: `extra` "
                                  "\"transaction.timeout.ms\" is {}, below {} ({})",
                                  *t, message, message_name));
      const auto* socket_extra = extra_entry(sink.extra, kSocketTimeout);
      const int64_t socket = effective_ms(sink.extra, kSocketTimeout, sink.timeouts.effective_socket_timeout_ms());
      // For a socket time-out of 60000, a transaction time-out of 59900 passes and 59899 is
      // refused.
      if (socket > *t + 100)
        return refuse(fmt::format("needs a socket time-out at most 100 ms above its transaction time-out: {} is {}, "
                                  "`extra` \"transaction.timeout.ms\" {}",
                                  socket_extra ? "`extra` \"socket.timeout.ms\"" : "`timeouts.socket_timeout_ms`",
                                  socket, *t));
    }
  }
  return ok();
}

}  // namespace qf::config

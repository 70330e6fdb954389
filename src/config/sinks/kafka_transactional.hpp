#pragma once
// What a Kafka sink with a `transactional_id` needs of its client settings.
// The client accepts a transactional producer only idempotent (acks=all, at
// least one retry) and with a transaction time-out not below the message
// time-out; what the record leaves at its defaults is derived so.

#include "runtime/error.hpp"

#include <cstdint>

namespace qf::config {

struct KafkaSinkConfig;

// Fails (invalid_input), naming the settings, when the record or its
// `extra` sets one that contradicts a transactional producer; passes a sink
// without a transactional id.
Result<void> check_transactional(const KafkaSinkConfig& sink);

// The client's transaction.timeout.ms: its own default, or the message or
// socket time-out when longer (as the client takes them, `extra` included).
constexpr uint32_t kDefaultTransactionTimeoutMs = 60000;
uint32_t transaction_timeout_ms(const KafkaSinkConfig& sink);

}  // namespace qf::config

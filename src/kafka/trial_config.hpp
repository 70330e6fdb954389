#pragma once
// What the Kafka client would refuse in a source's or a sink's settings,
// found without making a client: every property is set on a configuration
// of the library that is then thrown away (no thread, no connection), and
// the key and certificate files the properties name must be readable.

#include "kafka/properties.hpp"
#include "runtime/error.hpp"

namespace qf::config {
struct KafkaSourceConfig;
struct KafkaSinkConfig;
}  // namespace qf::config

namespace qf::kafka {

// The first property the library refuses or whose file cannot be read, in
// the client's own words ("Kafka client property \"{}\": {}"), masked.
// Blocks on the file system (an access check per file).
Result<void> try_client_properties(const ClientProperties& props);

// consumer_properties / producer_properties, then the trial above.
Result<void> check_consumer_settings(const config::KafkaSourceConfig& source);
Result<void> check_producer_settings(const config::KafkaSinkConfig& sink);

}  // namespace qf::kafka

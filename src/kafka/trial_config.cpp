/*
 * Tries a set of Kafka client properties on a scratch librdkafka configuration and then checks
 * that the files they name can be read. The two check functions turn source or sink settings into
 * properties first, and both end in try_client_properties, which stops at the first problem.
 */
#include "kafka/trial_config.hpp"

#include "kafka/mask.hpp"
#include "runtime/os_error.hpp"

#include <librdkafka/rdkafka.h>
#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace qf::kafka {

namespace {

// Frees the scratch configuration on each return path; no client is made from it, so nothing else
// takes it over.
struct ConfDestroy {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};

// Properties naming files the client reads when it is made; "probe" asks
// the library to look for the system's roots.
constexpr std::array kFileProperties = {"ssl.ca.location", "ssl.certificate.location", "ssl.key.location",
                                        "ssl.crl.location", "ssl.keystore.location", "sasl.kerberos.keytab"};

}  // namespace

Result<void> try_client_properties(const ClientProperties& props) {
  // Collected up front because both error paths below may quote a value.
  const std::vector<std::string> secrets = props.secret_values();
  std::unique_ptr<rd_kafka_conf_t, ConfDestroy> conf(rd_kafka_conf_new());
  std::array<char, 512> errstr{};
  for (const auto& [name, value] : props.entries) {
    // Cleared per property, so a message cannot carry text left by an earlier one.
    errstr[0] = '\0';
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr.data(), errstr.size()) != RD_KAFKA_CONF_OK)
      return Error(ErrorKind::invalid_input,
                   mask_secrets(fmt::format("Kafka client property \"{}\": {}", name, errstr.data()), secrets));
  }
  for (const char* name : kFileProperties) {
    auto path = props.get(name);
    // Unset, empty and "probe" values name no file to check.
    if (!path || path->empty() || *path == "probe") continue;
    if (::access(path->c_str(), R_OK) != 0) {
      // Saved at once, since the formatting calls below may change errno.
      const int err = errno;
      return Error(ErrorKind::invalid_input,
                   mask_secrets(fmt::format("Kafka client property \"{}\": cannot read {}: {}", name, *path,
                                            os_error_text(err)),
                                secrets));
    }
  }
  return ok();
}

Result<void> check_consumer_settings(const config::KafkaSourceConfig& source) {
  QF_TRY(ClientProperties props, consumer_properties(source));
  return try_client_properties(props);
}

Result<void> check_producer_settings(const config::KafkaSinkConfig& sink) {
  QF_TRY(ClientProperties props, producer_properties(sink));
  return try_client_properties(props);
}

}  // namespace qf::kafka

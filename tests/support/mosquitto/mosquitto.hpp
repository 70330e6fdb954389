#pragma once
// Debian's mosquitto as the MQTT peer of a test: started on free loopback
// ports from a configuration written into a temporary directory, waited for
// until it accepts, and killed by its pid whenever the fixture goes (stop and
// start again for broker-restart tests). Plus mosquitto_pub and
// mosquitto_sub as the other clients of the broker.

#include "support/fake_registry/fake_registry.hpp"
#include "support/mosquitto/child_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::testing_support {

struct MqttLogin {
  std::string username;
  std::string password;
};

class Mosquitto {
 public:
  struct Options {
    std::vector<MqttLogin> users;  // written to a password file when not empty
    bool allow_anonymous = true;
    // A TLS listener with the PKI's server certificate (for 127.0.0.1 and
    // localhost), beside the plain one.
    std::optional<TestPki> tls;
    std::string tls_address = "127.0.0.1";  // e.g. 127.0.0.2 to fail the name check
    bool require_client_cert = false;       // with tls: a certificate of the PKI's CA
  };

  Mosquitto();
  explicit Mosquitto(Options options);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t port() const { return port_; }            // the plain listener
  uint16_t tls_port() const { return tls_port_; }    // 0 without tls
  const std::string& tls_address() const { return options_.tls_address; }
  std::string url() const;  // "mqtt://127.0.0.1:{port}"

  // Ends the broker (SIGTERM, then SIGKILL) and starts it again on the same
  // ports, waiting until they accept. start() on a running broker does
  // nothing.
  void stop();
  void start();
  void restart();
  bool running();
  // Sends the broker's process `sig`: SIGSTOP hangs it with its
  // connections up, SIGCONT lets it go on. Nothing when it is not running.
  void signal(int sig);

  // The broker's own log, for failure messages.
  std::string log() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void write_config();

  Options options_;
  TempDir dir_{"qf-mosquitto"};
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  std::filesystem::path config_;
  std::unique_ptr<ChildProcess> process_;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool operator==(const MqttMessage&) const = default;
};

struct MqttClientOptions {
  std::optional<MqttLogin> login;
  int qos = 0;
  bool retain = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

// mosquitto_pub of one message to the plain listener; the command's result.
CommandResult mosquitto_publish(const Mosquitto& broker, const std::string& topic, const std::string& payload,
                                const MqttClientOptions& options = {});

// mosquitto_sub in the background: the constructor returns once the broker
// acknowledged the subscription (throws when it does not within the
// options' timeout).
class MosquittoSubscriber {
 public:
  MosquittoSubscriber(const Mosquitto& broker, std::vector<std::string> topics, MqttClientOptions options = {});
  ~MosquittoSubscriber();
  MosquittoSubscriber(const MosquittoSubscriber&) = delete;
  MosquittoSubscriber& operator=(const MosquittoSubscriber&) = delete;

  // The messages received so far.
  std::vector<MqttMessage> messages() const;
  // Waits until at least `count` messages arrived or `limit` passed; returns
  // what arrived.
  std::vector<MqttMessage> wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_{"qf-mosquitto-sub"};
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qf::testing_support

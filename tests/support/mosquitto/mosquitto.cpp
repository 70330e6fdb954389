/*
 * Runs a real mosquitto broker and its command-line clients for tests. The constructor picks
 * ports, writes the configuration and starts the broker; start() returns once the listeners
 * accept, and stop() followed by start() reuses the same configuration and ports. Publishing is
 * one finished command, while a subscriber is a background process whose output file is the
 * message store: messages() parses that file anew at each call, and wait_for() repeats this until
 * enough have arrived.
 */
#include "support/mosquitto/mosquitto.hpp"

#include "support/ports.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace qf::testing_support {

namespace {

using namespace std::chrono_literals;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digit pairs and stops at the first pair that is not hex; a single digit left at the end is
// dropped. "4a6" gives the one byte 0x4a, "J".
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

void add_client_options(std::vector<std::string>& argv, const Mosquitto& broker, const MqttClientOptions& o) {
  argv.insert(argv.end(), {"-h", broker.host(), "-p", std::to_string(broker.port()), "-q", std::to_string(o.qos),
                           "-V", "mqttv311"});
  if (o.login) argv.insert(argv.end(), {"-u", o.login->username, "-P", o.login->password});
}

}  // namespace

Mosquitto::Mosquitto() : Mosquitto(Options{}) {}

Mosquitto::Mosquitto(Options options) : options_(std::move(options)) {
  // Something outside the tests' reservations can still bind the port
  // before mosquitto does: then it is tried on new ones.
  for (int attempt = 1;; ++attempt) {
    // The ports go into the configuration, so each attempt picks them first and then writes the
    // file again.
    port_ = free_port(SOCK_STREAM);
    if (options_.tls) tls_port_ = free_port(SOCK_STREAM);
    write_config();
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // The message may be in the captured stderr or in the broker's log, so both are searched.
      // Another kind of failure is rethrown at once, as is the fifth attempt's.
      const bool taken = read_file(dir_ / "mosquitto.err").find("Address already in use") != std::string::npos ||
                         log().find("Address already in use") != std::string::npos;
      if (!taken || attempt == 5) throw;
      stop();
    }
  }
}

void Mosquitto::write_config() {
  const auto log_file = dir_ / "mosquitto.log";
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "per_listener_settings false\n"
       << "allow_anonymous " << (options_.allow_anonymous ? "true" : "false") << "\n"
       << "persistence false\n"
       << "log_dest file " << log_file.string() << "\n"
       << "log_type all\n";
  // As root mosquitto drops to its own user, which cannot read this
  // directory (0700).
  if (::geteuid() == 0) conf << "user root\n";
  // The password file is built by one mosquitto_passwd run per user. Only the first passes -c,
  // which creates the file anew; with it on a later run the users before would be lost.
  if (!options_.users.empty()) {
    const auto passwd = dir_ / "passwd";
    bool first = true;
    for (const auto& u : options_.users) {
      std::vector<std::string> argv{"mosquitto_passwd", "-b"};
      if (first) argv.push_back("-c");
      argv.insert(argv.end(), {passwd.string(), u.username, u.password});
      auto r = run_command(std::move(argv), dir_.path(), 10s);
      if (r.status != 0) throw std::runtime_error("mosquitto_passwd failed: " + r.out + r.err);
      first = false;
    }
    conf << "password_file " << passwd.string() << "\n";
  }
  conf << "listener " << port_ << " " << host_ << "\n";
  // The certificate options belong to the listener named last before them, so they must follow the
  // TLS listener line and not the plain one.
  if (options_.tls) {
    conf << "listener " << tls_port_ << " " << options_.tls_address << "\n"
         << "cafile " << options_.tls->ca_cert.string() << "\n"
         << "certfile " << options_.tls->server_cert.string() << "\n"
         << "keyfile " << options_.tls->server_key.string() << "\n"
         << "require_certificate " << (options_.require_client_cert ? "true" : "false") << "\n";
  }
  // Closing flushes the stream; the broker reads the file as soon as start() launches it.
  conf.close();
  config_ = dir_ / "mosquitto.conf";
}

Mosquitto::~Mosquitto() { stop(); }

std::string Mosquitto::url() const { return "mqtt://" + host_ + ":" + std::to_string(port_); }

void Mosquitto::stop() {
  // kill() returns after the child is reaped, so the old process no longer holds the ports when
  // restart() goes on to start().
  if (process_) process_->kill();
  process_.reset();
}

void Mosquitto::start() {
  if (process_ && process_->running()) return;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"mosquitto", "-c", config_.string()},
                                            dir_ / "mosquitto.out", dir_ / "mosquitto.err");
  // One deadline of 10 seconds covers both listeners together, not 10 seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto up = [&](const std::string& address, uint16_t port) {
    for (;;) {
      // Checked before each probe, so a broker that exits at once is reported with its own output
      // instead of after the full wait. The constructor depends on this exception to try other
      // ports.
      if (!process_->running())
        throw std::runtime_error("mosquitto exited at start:\n" + read_file(dir_ / "mosquitto.err") + log());
      if (wait_for_port(address, port, 50ms)) return;
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("mosquitto does not accept on " + address + ":" + std::to_string(port) + "\n" +
                                 log());
    }
  };
  up(host_, port_);
  // The port stays 0 without TLS, and then there is no second listener to wait for.
  if (tls_port_) up(options_.tls_address, tls_port_);
}

void Mosquitto::restart() {
  stop();
  start();
}

bool Mosquitto::running() { return process_ && process_->running(); }

void Mosquitto::signal(int sig) {
  // running() reaps a broker that has ended and clears its pid, so the signal goes to a live child
  // or nowhere.
  if (running()) ::kill(process_->pid(), sig);
}

std::string Mosquitto::log() const { return read_file(dir_ / "mosquitto.log"); }

CommandResult mosquitto_publish(const Mosquitto& broker, const std::string& topic, const std::string& payload,
                                const MqttClientOptions& options) {
  std::vector<std::string> argv{"mosquitto_pub"};
  add_client_options(argv, broker, options);
  // The arguments reach the program without a shell, so spaces and quotes in the topic or payload
  // need no escaping.
  argv.insert(argv.end(), {"-t", topic, "-m", payload});
  if (options.retain) argv.push_back("-r");
  return run_command(std::move(argv), broker.dir(), options.timeout);
}

MosquittoSubscriber::MosquittoSubscriber(const Mosquitto& broker, std::vector<std::string> topics,
                                         MqttClientOptions options) {
  // -d reports the SUBACK; each message is one line "MSG {topic} {hex}".
  // Line-buffered, or the debug lines sit in stdio's buffer.
  std::vector<std::string> argv{"stdbuf", "-oL", "mosquitto_sub", "-d", "-F", "MSG %t %x"};
  add_client_options(argv, broker, options);
  // One -t per topic puts all the subscriptions on a single client connection.
  for (auto& t : topics) argv.insert(argv.end(), {"-t", std::move(t)});
  process_ = std::make_unique<ChildProcess>(std::move(argv), dir_ / "sub.out", dir_ / "sub.err");
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Returning before the SUBACK would let a test publish a message that the broker does not yet
  // route to this client.
  while (read_file(dir_ / "sub.out").find("received SUBACK") == std::string::npos) {
    if (!process_->running() || std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("mosquitto_sub did not subscribe:\n" + read_file(dir_ / "sub.out") +
                               read_file(dir_ / "sub.err"));
    std::this_thread::sleep_for(10ms);
  }
}

// The client is ended while dir_, which holds its output files, still exists.
MosquittoSubscriber::~MosquittoSubscriber() { process_->kill(); }

std::vector<MqttMessage> MosquittoSubscriber::messages() const {
  std::vector<MqttMessage> out;
  const std::string text = read_file(dir_ / "sub.out");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // Debug lines from -d share the file with the messages and are skipped here.
    if (!line.starts_with("MSG ")) continue;
    line.remove_prefix(4);
    // A topic may contain spaces but the hex payload cannot, so the last space separates them:
    // "MSG a b 6869" gives topic "a b" and payload "hi". An empty payload leaves nothing after
    // that space.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(0, space)), from_hex(line.substr(space + 1))});
  }
  return out;
}

std::vector<MqttMessage> MosquittoSubscriber::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = messages();
    // May return more than count messages, or fewer once the limit has passed, so the caller has
    // to check the size.
    if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace qf::testing_support

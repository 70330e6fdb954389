// The client properties of sources and sinks: what is set and in which
// order, `extra` placement, refused entries, the kinit line and static
// tokens. Every list built is also applied to a real librdkafka
// configuration, which must take it.

#include "kafka/properties.hpp"

#include "config/sinks/kafka_security.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sinks/kafka_transactional.hpp"
#include "config/sources/kafka_source.hpp"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qf::kafka {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using config::KafkaSaslMechanism;

// The library must accept every property of the list.
void expect_library_accepts(const ClientProperties& p) {
  // No client is made from this conf, so it stays ours and the destroy at the end is what frees
  // it. The loop uses EXPECT, not ASSERT: a refusal must not leave the function early, which would
  // leak the conf and hide any later refused property.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : p.entries) {
    EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err), RD_KAFKA_CONF_OK) << k << ": " << err;
  }
  rd_kafka_conf_destroy(conf);
}

// Base64url of a JSON payload, framed as an unsigned JWT.
std::string jwt(const std::string& payload) {
  // The URL-safe alphabet of base64url: places 62 and 63 are '-' and '_', where plain base64 has
  // '+' and '/'.
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Unsigned, so that bits pushed off the top by the shifts are simply lost; they have been
  // written out by then. Only the lowest `bits` bits are still waiting.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : payload) {
    acc = (acc << 8) | c;
    bits += 8;
    // A byte brings 8 bits and a character takes 6, so this runs once or twice a byte. "Man" gives
    // 'T' and keeps 2 bits, then 'W' and keeps 4, then 'F' and 'u' with nothing left: "TWFu".
    while (bits >= 6) {
      bits -= 6;
      out += tbl[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 bits left over go to the top of a last character, filled up with zeros: "M" alone
  // ends as "TQ". No '=' is added, since the parts of a JWT carry no padding.
  if (bits > 0) out += tbl[(acc << (6 - bits)) & 63];
  // Three parts between dots, as a compact JWT needs; the last one, the signature, is empty, but
  // its dot must stay.
  return "eyJhbGciOiJub25lIn0." + out + ".";
}

// Seconds since the Unix epoch, the unit of a JWT `exp` claim. The claim is wall-clock time, hence
// system_clock and not steady_clock.
int64_t in_an_hour() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
      .count();
}

// What a source emits ahead of `extra`, in this very order: the lists are compared as vectors, so
// a moved entry fails as a changed one does. Only the servers and the group are set by the test;
// the other values are the record's defaults, and a changed default has to be changed here too.
const Entries kConsumerBase = {
    {"bootstrap.servers", "a:9092,b:9092"},
    {"group.id", "g1"},
    {"enable.auto.commit", "true"},
    {"auto.commit.interval.ms", "5000"},
    {"auto.offset.reset", "latest"},
    {"fetch.min.bytes", "1"},
    {"max.partition.fetch.bytes", "1048576"},
    {"max.poll.interval.ms", "300000"},
    {"session.timeout.ms", "60000"},
    {"heartbeat.interval.ms", "10000"},
};

// Sets every path, so that each one shows up as a property. `verify` false is also what makes a
// case expect a warning.
config::KafkaTlsConfig full_tls(bool verify) {
  config::KafkaTlsConfig t;
  t.ca_location = "/etc/k/ca.pem";
  t.certificate_location = "/etc/k/c.pem";
  t.key_location = "/etc/k/c.key";
  t.key_password = "kp";
  t.verify_certificate = verify;
  return t;
}

// Whether `tls` is given, not what is in it, picks SASL_SSL over SASL_PLAINTEXT. Credentials are
// left unset; callers add them through std::get on the returned variant, which throws if it holds
// another kind.
config::KafkaSecurity sasl(KafkaSaslMechanism m, std::optional<config::KafkaTlsConfig> tls = std::nullopt) {
  config::KafkaSaslConfig s;
  s.mechanism = m;
  s.tls = std::move(tls);
  return config::KafkaSecuritySasl{s};
}

// One row serves both the consumer and the producer test, so its `tail` must hold for both client
// types. The `warnings` count is compared in the consumer test only.
struct SecurityCase {
  const char* name;
  config::KafkaSecurity security;
  Entries tail;  // what follows the record's settings and `extra`
  std::size_t warnings;
};

// Builds the table anew for each caller. A tail lists entries in the order they are emitted:
// protocol, mechanism, then the TLS and credential entries that the record sets. To cover a new
// security kind, add a row here and both list tests pick it up.
std::vector<SecurityCase> security_cases() {
  std::vector<SecurityCase> v;
  // Even the default kind writes its protocol out. As it comes after `extra`, it also overrides a
  // "security.protocol" given there.
  v.push_back({"plaintext", config::KafkaSecurity{}, {{"security.protocol", "PLAINTEXT"}}, 0});
  // The one warning goes with the certificate check being off; the SCRAM row below keeps the check
  // on and expects none.
  v.push_back({"tls",
               config::KafkaSecurityTls{full_tls(false)},
               {{"security.protocol", "SSL"},
                {"ssl.ca.location", "/etc/k/ca.pem"},
                {"ssl.certificate.location", "/etc/k/c.pem"},
                {"ssl.key.location", "/etc/k/c.key"},
                {"ssl.key.password", "kp"},
                {"enable.ssl.certificate.verification", "false"}},
               1});
  {
    // No TLS record is given, hence SASL_PLAINTEXT and no "ssl." entries at all.
    auto s = sasl(KafkaSaslMechanism::Plain);
    std::get<config::KafkaSecuritySasl>(s).sasl.username = "u";
    std::get<config::KafkaSecuritySasl>(s).sasl.password = "p";
    v.push_back({"sasl plain",
                 s,
                 {{"security.protocol", "SASL_PLAINTEXT"},
                  {"sasl.mechanisms", "PLAIN"},
                  {"sasl.username", "u"},
                  {"sasl.password", "p"}},
                 0});
  }
  {
    // Only the CA is set. Paths that are unset, and the user name and password, must leave no
    // entry behind, not an empty one; the certificate check is written out even at its default,
    // true.
    config::KafkaTlsConfig ca_only;
    ca_only.ca_location = "/ca.pem";
    v.push_back({"scram-512 over tls",
                 sasl(KafkaSaslMechanism::ScramSha512, ca_only),
                 {{"security.protocol", "SASL_SSL"},
                  {"sasl.mechanisms", "SCRAM-SHA-512"},
                  {"ssl.ca.location", "/ca.pem"},
                  {"enable.ssl.certificate.verification", "true"}},
                 0});
  }
  {
    auto s = sasl(KafkaSaslMechanism::Gssapi);
    std::get<config::KafkaSecuritySasl>(s).sasl.gssapi =
        config::KafkaGssapiConfig{"svc/h.example.com@EX.COM", "/etc/svc.keytab", "kafka", "/etc/krb5-k.conf"};
    // The kinit line first tries to renew the ticket (-R) and, when that fails, gets a fresh one
    // from the keytab. KRB5_CONFIG stands on both sides of the "||" because a shell assignment in
    // front of a command holds for that command only.
    v.push_back({"gssapi with krb5.conf",
                 s,
                 {{"security.protocol", "SASL_PLAINTEXT"},
                  {"sasl.mechanisms", "GSSAPI"},
                  {"sasl.kerberos.principal", "svc/h.example.com@EX.COM"},
                  {"sasl.kerberos.keytab", "/etc/svc.keytab"},
                  {"sasl.kerberos.service.name", "kafka"},
                  {"sasl.kerberos.kinit.cmd",
                   "KRB5_CONFIG='/etc/krb5-k.conf' kinit -R -t '/etc/svc.keytab' -k 'svc/h.example.com@EX.COM' || "
                   "KRB5_CONFIG='/etc/krb5-k.conf' kinit -t '/etc/svc.keytab' -k 'svc/h.example.com@EX.COM'"}},
                 // The client's own Kerberos library does not read the file.
                 1});
  }
  {
    auto s = sasl(KafkaSaslMechanism::Gssapi);
    std::get<config::KafkaSecuritySasl>(s).sasl.gssapi = config::KafkaGssapiConfig{"u@EX", "/k.tab", "kafka", {}};
    // Without a krb5.conf the library's own kinit line stands.
    v.push_back({"gssapi",
                 s,
                 {{"security.protocol", "SASL_PLAINTEXT"},
                  {"sasl.mechanisms", "GSSAPI"},
                  {"sasl.kerberos.principal", "u@EX"},
                  {"sasl.kerberos.keytab", "/k.tab"},
                  {"sasl.kerberos.service.name", "kafka"}},
                 0});
  }
  {
    // An empty TLS record is still a TLS record: the protocol becomes SASL_SSL with no path
    // entries. The first field of the OAUTHBEARER record, the static token, stays empty, so only
    // the config text is passed on.
    auto s = sasl(KafkaSaslMechanism::Oauthbearer, config::KafkaTlsConfig{});
    std::get<config::KafkaSecuritySasl>(s).sasl.oauthbearer =
        config::KafkaOauthbearerConfig{{}, "principal=agent scope=logs"};
    v.push_back({"oauthbearer",
                 s,
                 {{"security.protocol", "SASL_SSL"},
                  {"sasl.mechanisms", "OAUTHBEARER"},
                  {"enable.ssl.certificate.verification", "true"},
                  {"sasl.oauthbearer.config", "principal=agent scope=logs"}},
                 0});
  }
  return v;
}

// Checks the whole list, order included: the record's settings, `extra`, security, then the entry
// that the delivery path fixes. The order carries meaning, since librdkafka keeps the value set
// last for a property.
TEST(KafkaProperties, ConsumerListPerSecurityKind) {
  for (const auto& c : security_cases()) {
    SCOPED_TRACE(c.name);
    config::KafkaSourceConfig s;
    s.bootstrap_servers = {"a:9092", "b:9092"};
    s.group_id = "g1";
    s.security = c.security;
    // Two made-up names, so they cannot clash with a real setting. They are given out of
    // alphabetical order on purpose.
    s.extra = {{"z.last", "1"}, {"a.first", "2"}};
    auto p = consumer_properties(s);
    ASSERT_TRUE(p.ok()) << p.error().full();
    Entries want = kConsumerBase;
    // `extra` comes out sorted by name, whatever order it was given in: z.last went in first, yet
    // a.first is expected first.
    want.emplace_back("a.first", "2");
    want.emplace_back("z.last", "1");
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Last of all, so that neither `extra` nor a security setting can turn it on.
    want.emplace_back("enable.auto.offset.store", "false");
    EXPECT_EQ(p->entries, want);
    EXPECT_EQ(p->warnings.size(), c.warnings);
    // Only the known properties: the library checks them.
    p->entries.erase(std::remove_if(p->entries.begin(), p->entries.end(),
                                    [](const auto& e) { return e.first == "a.first" || e.first == "z.last"; }),
                     p->entries.end());
    expect_library_accepts(*p);
  }
}

// The producer's counterpart. `extra` is empty here, so the security tail follows the record's
// settings directly.
TEST(KafkaProperties, ProducerListPerSecurityKind) {
  for (const auto& c : security_cases()) {
    SCOPED_TRACE(c.name);
    config::KafkaSinkConfig s;
    s.security = c.security;
    auto p = producer_properties(s);
    ASSERT_TRUE(p.ok()) << p.error().full();
    // Apart from `security` the record is untouched, so these are the sink's defaults, the
    // bootstrap server among them. Later tests lean on two of them: a message time-out of 300000
    // and a socket time-out of 60000.
    Entries want = {
        {"bootstrap.servers", "localhost:9092"},
        {"acks", "1"},
        {"compression.type", "none"},
        {"enable.idempotence", "false"},
        {"linger.ms", "0"},
        {"batch.num.messages", "100000"},
        {"queue.buffering.max.kbytes", "1048576"},
        {"message.send.max.retries", "10"},
        {"retry.backoff.ms", "100"},
        {"socket.timeout.ms", "60000"},
        {"request.timeout.ms", "30000"},
        {"message.timeout.ms", "300000"},
        {"connections.max.idle.ms", "300000"},
        {"reconnect.backoff.max.ms", "1000"},
    };
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Must be false and must come last: with true, librdkafka would report failed messages only,
    // and a delivered one would go without its report.
    want.emplace_back("delivery.report.only.error", "false");
    EXPECT_EQ(p->entries, want);
    expect_library_accepts(*p);
  }
}

// Shows who wins when a property is set twice. From weakest to strongest: the record's settings,
// `extra`, security, and last what the delivery path fixes.
TEST(KafkaProperties, RecordSettingsAndExtraPlacement) {
  config::KafkaSourceConfig src;
  // With auto-commit off, its interval is left out altogether, which the check for a missing
  // "auto.commit.interval.ms" below relies on.
  src.auto_commit_enabled = false;
  src.client_id = "c1";
  src.auto_offset_reset = config::KafkaOffsetReset::none;
  // One entry for each rank: the first beats a record setting, the second loses to security, the
  // third loses to the delivery path, and the fourth meets no rival and passes through.
  src.extra = {{"group.id", "from-extra"},
               {"security.protocol", "SSL"},
               {"enable.auto.offset.store", "true"},
               {"enable.partition.eof", "true"}};
  auto c = consumer_properties(src);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->get("client.id"), "c1");
  EXPECT_EQ(c->get("enable.auto.commit"), "false");
  EXPECT_FALSE(c->get("auto.commit.interval.ms"));
  // The library has no "none"; "error" is the same policy.
  EXPECT_EQ(c->get("auto.offset.reset"), "error");
  EXPECT_EQ(c->get("group.id"), "from-extra");             // extra replaces a setting
  EXPECT_EQ(c->get("security.protocol"), "PLAINTEXT");     // security replaces extra
  EXPECT_EQ(c->get("enable.auto.offset.store"), "false");  // the delivery path's own
  EXPECT_EQ(c->get("enable.partition.eof"), "true");
  expect_library_accepts(*c);

  config::KafkaSinkConfig sink;
  sink.acks = config::KafkaAcks::All;
  sink.enable_idempotence = true;
  sink.compression = config::KafkaCompression::Zstd;
  // This and the next two values lie below what librdkafka takes. The builder raises them to the
  // lowest allowed value instead of refusing them: -1 retries become 0, a batch of 0 becomes 1, a
  // socket time-out of 0 becomes 10 ms.
  sink.retries.max_retries = -1;
  sink.batching.batch_num_messages = 0;
  sink.timeouts.socket_timeout_ms = 0;
  sink.extra = {{"linger.ms", "7"}, {"delivery.report.only.error", "true"}};
  auto p = producer_properties(sink);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->get("acks"), "all");
  EXPECT_EQ(p->get("enable.idempotence"), "true");
  // Derived, not set by the record: it comes with idempotence, and the default producer list above
  // has no such entry.
  EXPECT_EQ(p->get("max.in.flight.requests.per.connection"), "1");
  EXPECT_EQ(p->get("compression.type"), "zstd");
  EXPECT_EQ(p->get("message.send.max.retries"), "0");
  EXPECT_EQ(p->get("batch.num.messages"), "1");
  EXPECT_EQ(p->get("socket.timeout.ms"), "10");
  EXPECT_EQ(p->get("linger.ms"), "7");
  EXPECT_EQ(p->get("delivery.report.only.error"), "false");
  // Sets the properties one at a time, so it shows that each name and value is known, not that
  // they fit together. The check of the combination is library_refusal() below.
  expect_library_accepts(*p);
}

// The library's own check of a client's settings (rd_kafka_new, which
// connects to nothing until asked): empty when it takes them.
std::string library_refusal(const ClientProperties& p) {
  // The conf has to be freed by us on both failing paths, but not after success: rd_kafka_new
  // takes it over only when it returns a client, and rd_kafka_destroy then frees it too. Freeing
  // it there as well would be a double free.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512] = "";
  for (const auto& [k, v] : p.entries)
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return k + ": " + err;
    }
  // Keeps the log lines of this short-lived client out of the test's output.
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  // Here the library compares the settings with one another, such as idempotence with acks, which
  // rd_kafka_conf_set cannot do as it sees one property at a time.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    // An empty result means accepted, so a refusal that came without a text still has to return
    // something.
    return err[0] ? err : "refused";
  }
  rd_kafka_destroy(rk);
  return {};
}

// A transactional id with the record's defaults gets what the library
// needs of a transactional producer (idempotent, acks=all, a transaction
// time-out not below the message time-out); a setting given that
// contradicts it is refused by the sink's check, naming it.
TEST(KafkaProperties, TransactionalSinksGetWhatTheLibraryNeeds) {
  // The quoting in `refused` tells where the culprit was set: backticks for a setting of the
  // record, double quotes for a property given in `extra`.
  struct Case {
    const char* name;
    std::function<void(config::KafkaSinkConfig&)> change;
    std::string refused;                     // a text the refusal names; empty: taken
    std::string transaction_timeout = "";    // expected when taken
  };
  // The expected transaction time-out is the larger of the message and socket time-outs. The
  // defaults, 300000 and 60000, give 300000; a message time-out of 5000 leaves the socket's 60000;
  // 5000 with a socket time-out of 200000 gives 200000. A message time-out from `extra` counts
  // like the record's, and a transaction time-out from `extra` is kept when it is long enough.
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, "", "300000"},
      {"short message time-out", [](auto& s) { s.timeouts.message_timeout_ms = 5000; }, "", "60000"},
      {"socket time-out above the message time-out",
       [](auto& s) {
         s.timeouts.message_timeout_ms = 5000;
         s.timeouts.socket_timeout_ms = 200000;
       },
       "", "200000"},
      {"idempotence asked for too", [](auto& s) { s.enable_idempotence = true; }, "", "300000"},
      {"extra message time-out", [](auto& s) { s.extra["message.timeout.ms"] = "20000"; }, "", "60000"},
      {"extra transaction time-out", [](auto& s) { s.extra["transaction.timeout.ms"] = "600000"; }, "", "600000"},
      {"acks none", [](auto& s) { s.acks = config::KafkaAcks::None; }, "`acks`"},
      {"no retries", [](auto& s) { s.retries.max_retries = 0; }, "`retries.max_retries`"},
      {"no message time-out", [](auto& s) { s.timeouts.message_timeout_ms = 0; }, "`timeouts.message_timeout_ms`"},
      {"extra idempotence off", [](auto& s) { s.extra["enable.idempotence"] = "false"; }, "\"enable.idempotence\""},
      {"extra acks", [](auto& s) { s.extra["acks"] = "1"; }, "\"acks\""},
      {"extra retries", [](auto& s) { s.extra["retries"] = "0"; }, "\"retries\""},
      {"extra in flight", [](auto& s) { s.extra["max.in.flight"] = "10"; }, "\"max.in.flight\""},
      {"extra transaction time-out too short", [](auto& s) { s.extra["transaction.timeout.ms"] = "10000"; },
       "\"transaction.timeout.ms\""},
      {"socket above an extra transaction time-out",
       [](auto& s) {
         // Lowered so that 10000 is long enough for the message time-out. What still exceeds it is
         // the default socket time-out of 60000, so the refusal names that one. In the case
         // before, the message time-out of 300000 is in the way and the refusal names the `extra`
         // entry.
         s.timeouts.message_timeout_ms = 5000;
         s.extra["transaction.timeout.ms"] = "10000";
       },
       "`timeouts.socket_timeout_ms`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::KafkaSinkConfig s;
    s.bootstrap_servers = {"127.0.0.1:1"};
    s.transactional_id = "tx";
    c.change(s);
    // The builder and the check on its own are run on the same record and must agree: what one
    // refuses, the other refuses too.
    auto p = producer_properties(s);
    auto checked = config::check_transactional(s);
    if (!c.refused.empty()) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind(), ErrorKind::invalid_input);
      EXPECT_NE(checked.error().message().find(c.refused), std::string::npos) << checked.error().message();
      // The refusal also names the setting that makes the other one wrong, as `acks` none is fine
      // without a transactional id.
      EXPECT_NE(checked.error().message().find("`transactional_id`"), std::string::npos);
      EXPECT_FALSE(p.ok());
      // A refused record has no list, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(checked.ok()) << checked.error().full();
    ASSERT_TRUE(p.ok()) << p.error().full();
    EXPECT_EQ(p->get("enable.idempotence"), "true");
    EXPECT_EQ(p->get("acks"), "all");
    EXPECT_EQ(p->get("transactional.id"), "tx");
    EXPECT_EQ(p->get("transaction.timeout.ms"), c.transaction_timeout);
    // The whole list goes through rd_kafka_new, which proves that the derived values satisfy the
    // library together and not just one by one.
    EXPECT_EQ(library_refusal(*p), "");
  }
  // Without a transactional id nothing is derived or refused.
  config::KafkaSinkConfig plain;
  // The same two values that are refused above once a transactional id is set.
  plain.acks = config::KafkaAcks::None;
  plain.retries.max_retries = 0;
  EXPECT_TRUE(config::check_transactional(plain).ok());
  auto p = producer_properties(plain);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->get("acks"), "0");
  EXPECT_EQ(p->get("enable.idempotence"), "false");
  EXPECT_FALSE(p->get("transaction.timeout.ms"));
}

TEST(KafkaProperties, RefusedExtraEntries) {
  // These entries could make the client run a command, load a library or write a file. The
  // mixed-case row shows that the spelling of a name does not get it through. The principal is
  // refused for its value, as the plain name at the end of the test passes: librdkafka puts the
  // keytab and the principal into a kinit line that a shell runs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sasl.kerberos.kinit.cmd", "touch /tmp/owned"},
      {"plugin.library.paths", "/tmp/evil.so"},
      {"Plugin.Library.Paths", "/tmp/evil.so"},
      {"ssl.engine.location", "/tmp/engine.so"},
      {"ssl.providers", "legacy"},
      {"offset.store.path", "/etc"},
      {"offset.store.method", "file"},
      {"sasl.kerberos.keytab", "/k.tab\"; touch /tmp/owned; \""},
      {"sasl.kerberos.principal", "$(id)"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    config::KafkaSourceConfig src;
    src.extra = {{name, value}};
    auto c = consumer_properties(src);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::invalid_input);
    // The name is looked for as it was given, so the mixed-case row must be reported in its own
    // spelling, which its owner can search for.
    EXPECT_NE(c.error().message().find("\"" + name + "\""), std::string::npos) << c.error().message();
    EXPECT_NE(c.error().message().find("`extra`"), std::string::npos);

    // The sink takes the same entries through its own builder, so a refusal added for sources
    // alone would fail here.
    config::KafkaSinkConfig sink;
    sink.extra = {{name, value}};
    EXPECT_FALSE(producer_properties(sink).ok());
  }
  // A safe Kerberos name is fine in `extra`.
  config::KafkaSinkConfig sink;
  sink.extra = {{"sasl.kerberos.principal", "agent@EX.COM"}};
  EXPECT_TRUE(producer_properties(sink).ok());
}

TEST(KafkaProperties, Warnings) {
  config::KafkaSourceConfig src;
  // An enabled proxy with just one of its two URLs set. The sink below sets the other one, so
  // either of them alone must lead to the warning.
  src.proxy = config::ProxyConnectionConfig{true, "http://proxy:3128", std::nullopt};
  auto c = consumer_properties(src);
  ASSERT_TRUE(c.ok());
  // ASSERT, because the next line reads the first warning and an empty vector has none.
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_NE(c->warnings[0].find("proxy"), std::string::npos);

  src.proxy->enable = false;  // a disabled proxy is no surprise
  EXPECT_TRUE(consumer_properties(src)->warnings.empty());

  config::KafkaSinkConfig sink;
  sink.proxy = config::ProxyConnectionConfig{true, std::nullopt, "http://proxy:3128"};
  // Adds a second cause, the certificate check being off. Both warnings must be there, neither
  // hiding the other.
  sink.security = sasl(KafkaSaslMechanism::Plain, full_tls(false));
  auto p = producer_properties(sink);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->warnings.size(), 2u);
}

TEST(KafkaProperties, StaticToken) {
  // Carries just the two claims that the builder reads: `sub` becomes the token's principal and
  // `exp` its expiry.
  const std::string good = jwt(R"({"sub":"agent-7","exp":)" + std::to_string(in_an_hour()) + "}");
  // The token is put in whatever the mechanism, so that the end of the test can pair one with
  // PLAIN.
  auto make = [](KafkaSaslMechanism m, const std::string& token) {
    config::KafkaSinkConfig sink;
    sink.security = sasl(m);
    std::get<config::KafkaSecuritySasl>(sink.security).sasl.oauthbearer = config::KafkaOauthbearerConfig{token, {}};
    return producer_properties(sink);
  };

  auto p = make(KafkaSaslMechanism::Oauthbearer, good);
  ASSERT_TRUE(p.ok()) << p.error().full();
  ASSERT_TRUE(p->token);
  EXPECT_EQ(p->token->principal, "agent-7");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(p->token->expires_at.time_since_epoch()).count(),
            in_an_hour());
  // The token enters no property but is masked all the same.
  for (const auto& e : p->entries) EXPECT_EQ(e.second.find(good), std::string::npos);
  // The entries do not hold the token, so masking that looked at them alone would miss it;
  // secret_values() has to add it itself.
  const auto secrets = p->secret_values();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), good), secrets.end());

  // Each row breaks one thing. An `exp` of 1000 is a moment in January 1970, long past; "sub=a" is
  // properly encoded, so it gets as far as the JSON reader before it fails.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not a jwt", "opaque-token-value"},
      {"no exp", jwt(R"({"sub":"a"})")},
      {"no sub", jwt(R"({"exp":)" + std::to_string(in_an_hour()) + "}")},
      {"expired", jwt(R"({"sub":"a","exp":1000})")},
      {"payload not json", jwt("sub=a")},
  };
  for (const auto& [why, token] : bad) {
    SCOPED_TRACE(why);
    auto r = make(KafkaSaslMechanism::Oauthbearer, token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cannot use the static OAUTHBEARER `token`");
    // The message is the same for every cause, and the full text with its details must not quote
    // the token, which is a credential even when it cannot be used.
    EXPECT_EQ(r.error().full().find(token), std::string::npos);
  }

  // With another mechanism the token is not used, and the owner is told.
  auto other = make(KafkaSaslMechanism::Plain, "opaque-token-value");
  // The same opaque text is refused under OAUTHBEARER above. Here it is never parsed, so it costs
  // one warning and no error.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->token);
  EXPECT_EQ(other->warnings.size(), 1u);
}

TEST(KafkaProperties, KinitCommandQuotesAndRefuses) {
  config::KafkaGssapiConfig g{"p@R", "/k", "kafka", std::nullopt};
  // With no krb5.conf there is no KRB5_CONFIG in front. Both values stand in single quotes, inside
  // which a shell expands nothing.
  EXPECT_EQ(*kinit_command(g), "kinit -R -t '/k' -k 'p@R' || kinit -t '/k' -k 'p@R'");
  // Records built in code bypass the reader's check; the builder has its own.
  for (auto bad : {"/k tab", "/k'tab", "-k", "$(id)", ""}) {
    // Only the keytab changes while the principal stays good, so a refusal can come from nothing
    // else. A quote would end the quoting early, and a leading '-' would be read by kinit as an
    // option, quoted or not.
    g.keytab = bad;
    EXPECT_FALSE(kinit_command(g).ok()) << bad;
  }
}

}  // namespace
}  // namespace qf::kafka

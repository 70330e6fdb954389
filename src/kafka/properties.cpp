#include "kafka/properties.hpp"

#include "config/sinks/kafka_properties.hpp"
#include "config/sinks/kafka_security.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sinks/kafka_transactional.hpp"
#include "config/sources/kafka_source.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qf::kafka {

namespace {

using config::KafkaSaslMechanism;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

const char* flag(bool b) { return b ? "true" : "false"; }

// One word for a POSIX shell, whatever it holds.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

class Builder {
 public:
  explicit Builder(ClientProperties& p) : p_(p) {}
  // Views, copied once into place: moving temporaries in trips g++ 12's
  // -Warray-bounds on the short-string buffer.
  void set(std::string_view name, std::string_view value) { p_.entries.emplace_back(name, value); }
  void set(std::string_view name, uint64_t value) { set(name, std::to_string(value)); }

 private:
  ClientProperties& p_;
};

// The Kerberos login's command line is run through a shell with the
// principal and keytab in it, so an `extra` value for either must be as safe
// as the record's own.
constexpr std::string_view kKinitInterpolated[] = {"sasl.kerberos.principal", "sasl.kerberos.keytab"};

Result<void> check_extra(const std::map<std::string, std::string>& extra) {
  for (const auto& [name, value] : extra) {
    const std::string key = lower(name);
    for (const auto& r : refused_extra_properties()) {
      if (key == r.name) {
        return Error::format(ErrorKind::invalid_input,
                             "Kafka client property \"{}\" is not accepted in `extra`: it {}", name, r.why);
      }
    }
    if (std::find(std::begin(kKinitInterpolated), std::end(kKinitInterpolated), key) !=
            std::end(kKinitInterpolated) &&
        !config::is_safe_kerberos_text(value)) {
      return Error::format(ErrorKind::invalid_input,
                           "Kafka client property \"{}\" in `extra` must be a name or path of letters, digits "
                           "and `{}`, not starting with `-`: it is put on the kinit command line",
                           name, config::kKerberosTextCharacters);
    }
  }
  return ok();
}

void tls_group(Builder& b, const config::KafkaTlsConfig& tls, ClientProperties& p) {
  if (tls.ca_location) b.set("ssl.ca.location", *tls.ca_location);
  if (tls.certificate_location) b.set("ssl.certificate.location", *tls.certificate_location);
  if (tls.key_location) b.set("ssl.key.location", *tls.key_location);
  if (tls.key_password) b.set("ssl.key.password", *tls.key_password);
  b.set("enable.ssl.certificate.verification", flag(tls.verify_certificate));
  if (!tls.verify_certificate) {
    p.warnings.emplace_back(
        "TLS certificate verification is turned off (`verify_certificate: false`): the brokers' certificates "
        "and host names are not checked");
  }
}

std::string_view mechanism_property(KafkaSaslMechanism m) {
  switch (m) {
    case KafkaSaslMechanism::Plain: return "PLAIN";
    case KafkaSaslMechanism::ScramSha256: return "SCRAM-SHA-256";
    case KafkaSaslMechanism::ScramSha512: return "SCRAM-SHA-512";
    case KafkaSaslMechanism::Gssapi: return "GSSAPI";
    case KafkaSaslMechanism::Oauthbearer: return "OAUTHBEARER";
  }
  return "PLAIN";
}

Result<void> security_group(Builder& b, const config::KafkaSecurity& security, ClientProperties& p) {
  if (security.is_none()) {
    b.set("security.protocol", "PLAINTEXT");
    return ok();
  }
  const config::KafkaSaslConfig* sasl = security.sasl_settings();
  if (!sasl) {
    b.set("security.protocol", "SSL");
    tls_group(b, *security.tls_settings(), p);
    return ok();
  }
  b.set("security.protocol", sasl->tls ? "SASL_SSL" : "SASL_PLAINTEXT");
  b.set("sasl.mechanisms", mechanism_property(sasl->mechanism));
  if (sasl->username) b.set("sasl.username", *sasl->username);
  if (sasl->password) b.set("sasl.password", *sasl->password);
  if (sasl->tls) tls_group(b, *sasl->tls, p);
  if (const auto& g = sasl->gssapi) {
    b.set("sasl.kerberos.principal", g->principal);
    b.set("sasl.kerberos.keytab", g->keytab);
    b.set("sasl.kerberos.service.name", g->service_name);
    if (g->krb5_config) {
      QF_TRY(std::string cmd, kinit_command(*g));
      b.set("sasl.kerberos.kinit.cmd", cmd);
      // The environment is never changed while threads run, so the file
      // reaches kinit alone; the client's own Kerberos library reads what
      // the agent was started with.
      const char* env = std::getenv("KRB5_CONFIG");
      if (sasl->mechanism == KafkaSaslMechanism::Gssapi && (!env || *g->krb5_config != env)) {
        p.warnings.push_back(fmt::format(
            "`krb5_config` \"{}\" is used by kinit only; the client's own Kerberos library reads {}: where the "
            "realm is only in this file, start the agent with KRB5_CONFIG naming it",
            *g->krb5_config, env ? fmt::format("KRB5_CONFIG \"{}\" of the agent's environment", env)
                                 : std::string("the system's krb5.conf")));
      }
    }
  }
  if (const auto& o = sasl->oauthbearer) {
    if (o->oidc_config) b.set("sasl.oauthbearer.config", *o->oidc_config);
    if (o->token) {
      if (sasl->mechanism != KafkaSaslMechanism::Oauthbearer) {
        p.warnings.push_back(fmt::format("a static OAUTHBEARER `token` is set but the SASL mechanism is {}; "
                                         "the token is not used",
                                         mechanism_property(sasl->mechanism)));
      } else {
        auto token = read_static_token(*o->token);
        if (!token.ok()) {
          return std::move(token).error().context("Cannot use the static OAUTHBEARER `token`");
        }
        p.token = std::move(token).value();
      }
    }
  }
  return ok();
}

void proxy_warning(const std::optional<config::ProxyConnectionConfig>& proxy, ClientProperties& p) {
  if (!proxy || !proxy->enable || (!proxy->https && !proxy->http)) return;
  p.warnings.emplace_back(
      "`proxy` is set but the Kafka client cannot connect through a proxy: it connects to the brokers "
      "directly");
}

void apply_extra(Builder& b, const std::map<std::string, std::string>& extra) {
  for (const auto& [name, value] : extra) b.set(name, value);
}

std::string offset_reset_property(config::KafkaOffsetReset r) {
  // The client has no "none": its "error" is the same policy (a consumer
  // without a committed offset reports an error instead of jumping).
  if (r == config::KafkaOffsetReset::none) return "error";
  return config::text_value(r);
}

std::string acks_property(config::KafkaAcks a) {
  switch (a) {
    case config::KafkaAcks::None: return "0";
    case config::KafkaAcks::Leader: return "1";
    case config::KafkaAcks::All: return "all";
  }
  return "1";
}

// Base64url (padding optional) to bytes; none on any other character.
std::optional<std::string> base64url_decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

}  // namespace

const std::vector<RefusedProperty>& refused_extra_properties() {
  static const std::vector<RefusedProperty> v = {
      {"sasl.kerberos.kinit.cmd", "is a shell command the client would run as the agent"},
      {"plugin.library.paths", "names libraries the client would load and run inside the agent"},
      {"ssl.engine.location", "names an OpenSSL engine library the client would load inside the agent"},
      {"ssl.providers", "names OpenSSL providers the client would load inside the agent"},
      {"offset.store.path", "names a directory the client would write offset files to as the agent"},
      {"offset.store.method", "can make the client write offset files as the agent"},
  };
  return v;
}

std::optional<std::string> ClientProperties::get(std::string_view name) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

std::vector<std::string> ClientProperties::secret_values() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  for (const auto& [name, value] : entries)
    if (config::is_secret_kafka_client_property(name)) add(value);
  if (token) add(token->value);
  // Longest first, so a secret that holds another is masked whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

Result<std::string> kinit_command(const config::KafkaGssapiConfig& g) {
  if (!config::is_safe_kerberos_text(g.principal) || !config::is_safe_kerberos_text(g.keytab) ||
      (g.krb5_config && !config::is_safe_kerberos_text(*g.krb5_config))) {
    return Error(ErrorKind::invalid_input,
                 "the Kerberos principal, keytab and krb5_config must be names or paths of letters, digits and "
                 "`._/@:+-`, not starting with `-`");
  }
  const std::string env = g.krb5_config ? "KRB5_CONFIG=" + shell_quote(*g.krb5_config) + " " : std::string();
  const std::string keytab = shell_quote(g.keytab);
  const std::string principal = shell_quote(g.principal);
  return fmt::format("{0}kinit -R -t {1} -k {2} || {0}kinit -t {1} -k {2}", env, keytab, principal);
}

Result<StaticToken> read_static_token(const std::string& token, std::chrono::system_clock::time_point now) {
  const auto bad = [](std::string_view why) {
    return Error(ErrorKind::invalid_input, fmt::format("the token is not a usable JWT: {}", why));
  };
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return bad("it does not have three dot-separated parts");
  }
  auto payload = base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return bad("its payload is not base64url text");
  boost::system::error_code ec;
  boost::json::value claims = boost::json::parse(*payload, ec);
  if (ec || !claims.is_object()) return bad("its payload is not a JSON object");
  const auto& obj = claims.get_object();
  const auto* exp = obj.if_contains("exp");
  double exp_secs = 0;
  if (exp && exp->is_int64())
    exp_secs = static_cast<double>(exp->get_int64());
  else if (exp && exp->is_uint64())
    exp_secs = static_cast<double>(exp->get_uint64());
  else if (exp && exp->is_double())
    exp_secs = exp->get_double();
  else
    return bad("it has no numeric `exp` claim, so its lifetime is unknown");
  if (!std::isfinite(exp_secs) || exp_secs <= 0 || exp_secs > 253402300799.0) return bad("its `exp` is out of range");
  const auto* sub = obj.if_contains("sub");
  if (!sub || !sub->is_string() || sub->get_string().empty()) return bad("it has no `sub` claim naming the principal");

  StaticToken t;
  t.value = token;
  t.principal = std::string(sub->get_string());
  t.expires_at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(exp_secs)));
  if (t.expires_at <= now) return bad("it has expired");
  return t;
}

Result<ClientProperties> consumer_properties(const config::KafkaSourceConfig& s) {
  QF_TRY_VOID(check_extra(s.extra));
  ClientProperties p;
  Builder b(p);
  b.set("bootstrap.servers", join(s.bootstrap_servers, ","));
  b.set("group.id", s.group_id);
  if (s.client_id) b.set("client.id", *s.client_id);
  b.set("enable.auto.commit", flag(s.auto_commit_enabled));
  if (s.auto_commit_enabled) b.set("auto.commit.interval.ms", s.auto_commit_interval_ms);
  b.set("auto.offset.reset", offset_reset_property(s.auto_offset_reset));
  b.set("fetch.min.bytes", s.fetch_min_bytes);
  b.set("max.partition.fetch.bytes", s.max_partition_fetch_bytes);
  b.set("max.poll.interval.ms", s.max_poll_interval_ms);
  b.set("session.timeout.ms", s.session_timeout_ms);
  b.set("heartbeat.interval.ms", s.heartbeat_interval_ms);
  apply_extra(b, s.extra);
  QF_TRY_VOID(security_group(b, s.security, p));
  // The collector stores an offset only once the message's events are
  // accepted, so that an automatic commit never covers a lost message.
  b.set("enable.auto.offset.store", "false");
  proxy_warning(s.proxy, p);
  return p;
}

Result<ClientProperties> producer_properties(const config::KafkaSinkConfig& s) {
  QF_TRY_VOID(check_extra(s.extra));
  QF_TRY_VOID(config::check_transactional(s));
  // A transactional producer is idempotent and acknowledged by all
  // replicas; the check above refused a record that says otherwise.
  const bool transactional = s.transactional_id.has_value();
  const bool idempotent = s.enable_idempotence || transactional;
  ClientProperties p;
  Builder b(p);
  b.set("bootstrap.servers", join(s.bootstrap_servers, ","));
  if (s.client_id) b.set("client.id", *s.client_id);
  b.set("acks", transactional ? std::string("all") : acks_property(s.acks));
  b.set("compression.type", config::text_value(s.compression));
  b.set("enable.idempotence", flag(idempotent));
  if (idempotent) b.set("max.in.flight.requests.per.connection", "1");
  if (s.transactional_id) b.set("transactional.id", *s.transactional_id);
  b.set("linger.ms", s.batching.linger_ms);
  b.set("batch.num.messages", s.batching.effective_batch_num_messages());
  b.set("queue.buffering.max.kbytes", s.batching.effective_batch_kbytes());
  b.set("message.send.max.retries", s.retries.effective_max_retries());
  b.set("retry.backoff.ms", s.retries.effective_backoff_ms());
  b.set("socket.timeout.ms", s.timeouts.effective_socket_timeout_ms());
  b.set("request.timeout.ms", s.timeouts.effective_request_timeout_ms());
  b.set("message.timeout.ms", s.timeouts.message_timeout_ms);
  b.set("connections.max.idle.ms", s.timeouts.connections_max_idle_ms);
  // Brokers that come back are reconnected to within a second (the
  // library's own ceiling is ten), so a sink resumes within seconds of
  // their return; never below a first back-off `extra` sets, which the
  // library would refuse. `extra` may set its own ceiling too.
  uint64_t reconnect_max_ms = 1000;
  if (auto it = s.extra.find("reconnect.backoff.ms"); it != s.extra.end()) {
    char* end = nullptr;
    const unsigned long long first = std::strtoull(it->second.c_str(), &end, 10);
    if (end && *end == '\0' && first > reconnect_max_ms) reconnect_max_ms = first;
  }
  b.set("reconnect.backoff.max.ms", reconnect_max_ms);
  // Before `extra`, which may set its own (checked above).
  if (transactional) b.set("transaction.timeout.ms", config::transaction_timeout_ms(s));
  apply_extra(b, s.extra);
  QF_TRY_VOID(security_group(b, s.security, p));
  // The shipper learns of every message's fate from its delivery report.
  b.set("delivery.report.only.error", "false");
  proxy_warning(s.proxy, p);
  return p;
}

}  // namespace qf::kafka

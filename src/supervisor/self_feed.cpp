/*
 * Detects sinks whose events would return through one of the agent's embedded servers.
 * find_self_feeds() first lists the configured servers with the sources they feed, then turns each
 * gRPC or MQTT sink's URL into an endpoint and tests it with reaches_listener(). For a match, the
 * sources found by walking the sink's inputs upstream are intersected with those the server feeds.
 * Refusing and warning share this one result and split it on the `certain` flag, so a pair is
 * handled by one or the other.
 */
#include "supervisor/self_feed.hpp"

#include "mqtt/url.hpp"
#include "net/listen_socket.hpp"
#include "runtime/log.hpp"
#include "shippers/grpc/sink_setup.hpp"

#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <variant>

namespace qf::supervisor {

namespace {

// Brings host texts to one comparable form: "LocalHost." becomes "localhost" and "[::1]" becomes
// "::1". The dot goes first, so that a bracketed text followed by one still loses its brackets.
// The lambda takes unsigned char because tolower is undefined for negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.size() > 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

bool is_loopback(const net::IpAddress& a) {
  const auto& b = a.bytes();
  if (!a.is_v6()) return b[0] == 127;
  return std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}

bool is_unspecified(const net::IpAddress& a) {
  const auto& b = a.bytes();
  const size_t n = a.is_v6() ? 16 : 4;
  return std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t x) { return x == 0; });
}

// What a host text stands for on this host.
struct Place {
  // `any_local` is a host name of ours, which may mean any of our addresses; `address` is one
  // particular interface address. An address literal that is `elsewhere` carries its `ip` as well,
  // because reaches_listener() compares it; a name that is `elsewhere` has none.
  enum Kind { elsewhere, wildcard, loopback, any_local, address } kind = elsewhere;
  std::optional<net::IpAddress> ip;  // for `address`
};

Place place_of(std::string_view text, const ThisHost& self) {
  const std::string host = lower(text);
  if (host.empty() || host == "*") return {Place::wildcard, {}};
  if (auto ip = net::IpAddress::parse(host)) {
    if (is_unspecified(*ip)) return {Place::wildcard, {}};
    if (is_loopback(*ip)) return {Place::loopback, {}};
    if (std::find(self.addresses.begin(), self.addresses.end(), *ip) != self.addresses.end())
      return {Place::address, ip};
    return {Place::elsewhere, ip};
  }
  if (host == "localhost" || host.ends_with(".localhost")) return {Place::loopback, {}};
  // Exact comparison with the lowered text, which is why `names` must be kept in lower case.
  if (std::find(self.names.begin(), self.names.end(), host) != self.names.end()) return {Place::any_local, {}};
  return {Place::elsewhere, {}};
}

// The sources whose events reach a consumer of `inputs`: named directly,
// through "*", or through the transforms (route names and the alert channel
// included) that publish on a named channel.
class Upstream {
 public:
  explicit Upstream(const config::Config& c) {
    for (const auto& [id, entry] : c.sources) sources_.insert(id);
    for (const auto& [id, entry] : c.transforms) {
      // Keeps pointers into the configuration, which must therefore outlive this object. A channel
      // can have several publishers: all ingestion rules share "alerts", and two route transforms
      // may use the same route name.
      publishers_[id].push_back(&entry);
      if (const auto* route = std::get_if<config::RouteTransformConfig>(&entry))
        for (const auto& [name, condition] : route->routes) publishers_[name].push_back(&entry);
      if (std::holds_alternative<config::IngestionRuleTransformConfig>(entry)) publishers_["alerts"].push_back(&entry);
    }
  }

  std::set<std::string> of(const std::optional<std::vector<std::string>>& inputs) const {
    std::set<std::string> out;
    std::set<const config::TransformType*> seen;
    // Absent inputs give an empty set, the same as in direct().
    if (inputs) collect(*inputs, out, seen);
    return out;
  }

  // Those of them that `inputs` takes with no transform between.
  std::set<std::string> direct(const std::optional<std::vector<std::string>>& inputs) const {
    std::set<std::string> out;
    if (!inputs) return out;
    for (const auto& input : *inputs) {
      if (input == "*") out.insert(sources_.begin(), sources_.end());
      if (sources_.contains(input)) out.insert(input);
    }
    return out;
  }

 private:
  void collect(const std::vector<std::string>& inputs, std::set<std::string>& out,
               std::set<const config::TransformType*>& seen) const {
    for (const auto& input : inputs) {
      if (input == "*") out.insert(sources_.begin(), sources_.end());
      if (sources_.contains(input)) out.insert(input);
      auto it = publishers_.find(input);
      if (it == publishers_.end()) continue;
      for (const auto* t : it->second) {
        // Each transform is expanded once, however it is reached: by its id, by several of its
        // route names or around a cycle. This is what ends the recursion, since nothing here
        // requires the graph to be free of cycles.
        if (!seen.insert(t).second) continue;
        if (const auto& more = t->common().inputs) collect(*more, out, seen);
      }
    }
  }

  std::set<std::string> sources_;
  std::map<std::string, std::vector<const config::TransformType*>> publishers_;
};

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

// A listen address as the server takes it: one that does not parse falls
// back to the server's default.
Endpoint listen_endpoint(const std::string& text, std::string_view fallback) {
  // If neither text parses, the result is an empty host with port 0, which no target with a real
  // port matches.
  auto parsed = net::parse_listen_address(text);
  if (!parsed) parsed = net::parse_listen_address(fallback);
  if (!parsed) return {};
  return {parsed->host, parsed->port};
}

std::optional<Endpoint> mqtt_endpoint(const std::string& url) {
  // The client id plays no part here; the readers refuse a URL without one.
  auto read = mqtt::read_broker_url(mqtt::ensure_client_id(url, "x"), mqtt::UnknownOptions::ignore);
  // An unreadable URL gives no endpoint, and find_self_feeds() then passes over that sink or
  // source without an error.
  if (!read) return std::nullopt;
  return Endpoint{read->host, read->port};
}

std::optional<Endpoint> grpc_endpoint(const std::string& url) {
  auto target = shippers::grpc::parse_grpc_url(url);
  if (!target) return std::nullopt;
  // The last colon is the one before the port; an IPv6 host has others, as in "[::1]:8080". The
  // loop below then builds 8, 80, 808, 8080 and needs the rest of the text to be digits, as it
  // does no checking itself.
  const auto colon = target->address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  unsigned port = 0;
  for (char ch : target->address.substr(colon + 1)) port = port * 10 + static_cast<unsigned>(ch - '0');
  return Endpoint{target->host, static_cast<uint16_t>(port)};
}

// `listen` is the configured text, used for messages; `at` is the parsed form, used for matching,
// and comes from the default when that text does not parse.
struct Server {
  std::string name;
  std::string listen;
  Endpoint at;
  std::set<std::string> feeds;     // source identifiers
  std::set<std::string> take_all;  // those of them that take every topic
};

// A gRPC source's includes that match every topic (as the route table
// compiles them: "*" alone is every topic, other texts are searched in it).
bool takes_every_topic(const config::GrpcSourceConfig& src) {
  // An empty list of includes yields false, so loops through such a source are reported as
  // uncertain.
  return std::any_of(src.includes.begin(), src.includes.end(),
                     [](const std::string& p) { return p == "*" || p.empty() || p == ".*"; });
}

// An MQTT source subscribed to every topic of its broker.
bool takes_every_topic(const config::MqttSourceConfig& src) {
  // The filter must be exactly "#"; one such as "plant/#" covers just a part of the topics.
  return std::find(src.topics.begin(), src.topics.end(), "#") != src.topics.end();
}

}  // namespace

ThisHost ThisHost::probe() {
  ThisHost self;
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname()
  // truncates it.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') {
    std::string full = lower(name.data());
    // Both forms are kept: "Box1.Lan" gives "box1" and "box1.lan". A failed lookup, here or of the
    // interfaces, leaves its list empty and is not reported.
    if (const auto dot = full.find('.'); dot != std::string::npos) self.names.push_back(full.substr(0, dot));
    self.names.push_back(std::move(full));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      // getifaddrs() can list an interface without an address.
      if (!i->ifa_addr) continue;
      if (auto ip = net::IpAddress::from_sockaddr(i->ifa_addr)) self.addresses.push_back(*ip);
    }
    ::freeifaddrs(list);
  }
  return self;
}

bool reaches_listener(std::string_view host, uint16_t port, std::string_view listen_host, uint16_t listen_port,
                      const ThisHost& self) {
  if (port != listen_port) return false;
  const Place to = place_of(host, self);
  // Connecting to the unspecified address reaches this host's loopback.
  const Place::Kind dest = to.kind == Place::wildcard ? Place::loopback : to.kind;
  if (dest == Place::elsewhere) {
    // Only a listener on that very address takes it.
    const Place on = place_of(listen_host, self);
    // Two equal literals match even if the address is not among this host's interfaces, for
    // instance when it is not up yet. A name that is `elsewhere` has no `ip` and never matches.
    return to.ip && on.ip && *to.ip == *on.ip;
  }
  const Place on = place_of(listen_host, self);
  switch (on.kind) {
    case Place::wildcard:
    case Place::any_local:
      return true;
    case Place::loopback:
      return dest == Place::loopback || dest == Place::any_local;
    case Place::address:
      return dest == Place::any_local || (dest == Place::address && to.ip == on.ip);
    case Place::elsewhere:
      return lower(host) == lower(listen_host);
  }
  return false;
}

std::vector<SelfFeed> find_self_feeds(const config::Config& config, const ThisHost& self) {
  std::vector<Server> servers;
  // The ingest server runs only beside a gRPC source, and feeds every one.
  if (config.grpc_server && config.sources.has_grpc_source()) {
    Server s{"gRPC ingest server", config.grpc_server->listen_addr,
             listen_endpoint(config.grpc_server->listen_addr, config::default_grpc_listen_addr()), {}, {}};
    for (const auto& src : config.sources.grpc_sources()) {
      s.feeds.insert(src.identifier);
      if (takes_every_topic(src)) s.take_all.insert(src.identifier);
    }
    servers.push_back(std::move(s));
  }
  if (config.mqtt_server) {
    const auto& listen = config.mqtt_server->server.listen;
    Server s{"MQTT broker", listen, listen_endpoint(listen, config::default_mqtt_listen()), {}, {}};
    for (const auto& src : config.sources.mqtt_sources()) {
      if (!src.broker) continue;  // such a source connects nowhere
      auto at = mqtt_endpoint(src.broker->url);
      // Unlike the ingest server, the broker feeds just those sources whose URL leads back to it;
      // a source on another broker is left out. If none remain, the server is skipped below.
      if (!at || !reaches_listener(at->host, at->port, s.at.host, s.at.port, self)) continue;
      s.feeds.insert(src.identifier);
      if (takes_every_topic(src)) s.take_all.insert(src.identifier);
    }
    servers.push_back(std::move(s));
  }

  std::vector<SelfFeed> out;
  const Upstream upstream(config);
  auto check = [&](const std::string& sink, const std::optional<std::vector<std::string>>& inputs,
                   const std::optional<Endpoint>& to, std::string_view server_name) {
    if (!to) return;
    for (const auto& s : servers) {
      // A sink is matched with the server of its own protocol by name, so the literals passed to
      // `check` below must equal the names given to the servers above.
      if (s.name != server_name || s.feeds.empty()) continue;
      if (!reaches_listener(to->host, to->port, s.at.host, s.at.port, self)) continue;
      const std::set<std::string> direct = upstream.direct(inputs);
      for (const auto& source : upstream.of(inputs)) {
        if (!s.feeds.contains(source)) continue;
        // Both halves must hold. If source 'a' subscribes to "#", a sink with inputs 'a' is
        // certain, while one that takes 'a' through transform 't' is not. Inputs naming both 'a'
        // and 't' give one entry for 'a', and it is certain.
        const bool certain = direct.contains(source) && s.take_all.contains(source);
        out.push_back(SelfFeed{sink, s.name, s.listen, source, certain});
      }
    }
  };
  for (const auto& [id, entry] : config.sinks) {
    if (const auto* g = std::get_if<config::GrpcSinkConfig>(&entry)) check(id, g->inputs, grpc_endpoint(g->url), "gRPC ingest server");
    if (const auto* m = std::get_if<config::MqttSinkConfig>(&entry)) check(id, m->inputs, mqtt_endpoint(m->url), "MQTT broker");
  }
  return out;
}

Result<void> refuse_certain_self_feeds(const config::Config& config, const ThisHost& self) {
  for (const auto& f : find_self_feeds(config, self)) {
    // Uncertain loops pass here and do not stop the configuration; warn_self_feeds() is what
    // reports them.
    if (!f.certain) continue;
    return Error::format(ErrorKind::invalid_input,
                         "Sink '{}' sends to the agent's own {} on {} and takes source '{}', which that server "
                         "feeds: its events would come back in and go out again without end (aim the sink at a "
                         "peer, or leave '{}' out of its inputs)",
                         f.sink, f.server, f.listen, f.source, f.source);
  }
  return ok();
}

void warn_self_feeds(const config::Config& config) {
  static log::Logger& l = log::get("orchestrator::orchestrator");
  // Probes the host anew on each call, so the result follows the interface addresses of that
  // moment.
  for (const auto& f : find_self_feeds(config, ThisHost::probe())) {
    if (f.certain) continue;
    l.warn("Sink '{}' sends to the agent's own {} on {} and takes source '{}', which that server feeds: unless the "
           "transforms between them or the topics it sends on keep those events out, they come back in and go out "
           "again without end",
           f.sink, f.server, f.listen, f.source);
  }
}

}  // namespace qf::supervisor

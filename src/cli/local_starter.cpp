/*
 * Builds a starter configuration by taking the template and rewriting its server listen addresses
 * to loopback, section by section. Optional sections absent from the template stay absent.
 */
#include "cli/local_starter.hpp"

namespace qf::cli {

std::string loopback_address(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  return "127.0.0.1" + address.substr(colon);
}

config::Config local_starter_config() {
  config::Config c = config::Config::template_config();
  c.registry.reset();
  if (c.rsyslog_server) {
    if (c.rsyslog_server->udp_addr) c.rsyslog_server->udp_addr = loopback_address(*c.rsyslog_server->udp_addr);
    if (c.rsyslog_server->tcp_addr) c.rsyslog_server->tcp_addr = loopback_address(*c.rsyslog_server->tcp_addr);
  }
  if (c.snmp_server) c.snmp_server->trap_addr = loopback_address(c.snmp_server->trap_addr);
  if (c.mqtt_server) {
    c.mqtt_server->server.listen = loopback_address(c.mqtt_server->server.listen);
    if (c.mqtt_server->console) c.mqtt_server->console->listen = loopback_address(c.mqtt_server->console->listen);
  }
  if (c.grpc_server) c.grpc_server->listen_addr = loopback_address(c.grpc_server->listen_addr);
  // Without credentials the proxy serves only this host.
  if (c.proxy_server) c.proxy_server->addr = loopback_address(c.proxy_server->addr);
  return c;
}

}  // namespace qf::cli

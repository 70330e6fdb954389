#pragma once
// What a collector is handed when it is made: the shared services it uses,
// instead of reaching for process-wide instances. Tests give their own fakes.

#include "collectors/kafka/limits.hpp"
#include "collectors/mqtt/limits.hpp"
#include "collectors/rsyslog/limits.hpp"
#include "collectors/snmp/limits.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "types/device_join_ticket.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf::runtime {
class Runtime;
class AdmissionGauge;
}

namespace qf::types {
struct RuntimeContext;
}

namespace qf::collectors::grpc {
class GrpcRouteTable;
}

namespace qf::collectors::snmp {
class SnmpEngine;
}

namespace qf::collectors {

// The sending end of the supervisor's ticket channel.
using TicketSender = runtime::UnboundedSender<types::DeviceJoinTicket>;

// How the events of this agent name its own device.
struct DeviceIdentity {
  std::string device_id;  // empty while the device has none yet
  std::optional<std::string> tenant;
  std::optional<std::string> tenant_prefix;

  bool operator==(const DeviceIdentity&) const = default;
};

struct CollectorContext {
  // Where tasks run and blocking calls go; null: the current runtime.
  runtime::Runtime* runtime = nullptr;
  runtime::TimeSourcePtr clock = runtime::real_time();
  // The device's identity for a context. It may block (the default reads the
  // stored identifier when the record has none), so it is called on the
  // blocking pool. Null: the default.
  std::function<DeviceIdentity(const types::RuntimeContext&)> device_identity;
  // "May this device send?": cheap, callable from any thread, asked once per
  // batch of received lines. Null: always.
  std::function<bool()> may_send;
  // "Must a sender's device join before its lines go on?": asked at each
  // start of a collector that joins senders (the syslog one). False when no
  // registry takes the joins. Null: yes.
  std::function<bool()> device_joins;
  rsyslog::RsyslogLimits rsyslog;
  mqtt::MqttSourceLimits mqtt;
  // The table the gRPC collector fills and the embedded ingest server
  // routes through; the start command hands the same one to both. Null:
  // the process's default table.
  std::shared_ptr<grpc::GrpcRouteTable> grpc_routes;
  kafka::KafkaLimits kafka;
  snmp::SnmpLimits snmp;
  // The bound on fresh events in flight that the inputs which can be slowed
  // (syslog TCP, MQTT, Kafka, gRPC) count against and wait on; UDP syslog
  // and SNMP never wait. One per process (the orchestrator's). Null: no
  // bound.
  std::shared_ptr<runtime::AdmissionGauge> admission;
  // The SNMP poll engine (net-snmp allows one per process). Null: the
  // process's own, SnmpEngine::process().
  std::shared_ptr<snmp::SnmpEngine> snmp_engine;
};

// The default identity: the record's id (or the stored one), its tenant's
// name and prefix. Blocks on the store when the record has no id.
DeviceIdentity default_device_identity(const types::RuntimeContext& context);

}  // namespace qf::collectors

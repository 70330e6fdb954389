#pragma once
// Shared by the SNMP collector tests: a collector over loopback with a
// registry of its own, net-snmp's command-line tools as peers, and plain
// datagrams made with the wire encoder.

#include "collectors/snmp/collector.hpp"
#include "collectors/snmp/message.hpp"

#include "../rsyslog/collector_support.hpp"
#include "runtime/runtime_support.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qf::collectors::snmp::testing {

inline bool have_tool(const char* path) { return ::access(path, X_OK) == 0; }

// Runs snmptrap or snmpinform against 127.0.0.1:<port> (or `host`) with no
// host configuration and no MIBs: numeric OIDs only.
inline cli::testing::ChildRun run_snmp_tool(const std::string& tool, std::vector<std::string> options,
                                            uint16_t port, std::vector<std::string> trap,
                                            const std::string& host = "127.0.0.1") {
  static testing_support::TempDir home("qf-snmptool");
  std::vector<std::string> args{"-m", "", "-M", home.path().string()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back((host.find(':') != std::string::npos ? "udp6:[" + host + "]" : "udp:" + host) + ":" +
                 std::to_string(port));
  args.insert(args.end(), trap.begin(), trap.end());
  return cli::testing::run_child("/usr/bin/" + tool, args, home.path(), {},
                                 {"SNMPCONFPATH=" + home.path().string(), "SNMP_PERSISTENT_DIR=" + home.path().string(),
                                  "HOME=" + home.path().string()});
}

// A v2c trap with one octet-string varbind.
inline std::string v2c_trap(const std::string& community, const std::string& text, std::int32_t request_id = 1) {
  Pdu pdu;
  pdu.type = PduType::Trap;
  pdu.request_id = request_id;
  pdu.varbinds.push_back(Varbind{Oid{{1, 3, 6, 1, 2, 1, 1, 3, 0}}, Value::unsigned_of(ValueKind::TimeTicks, 100)});
  pdu.varbinds.push_back(Varbind{Oid{{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}}, Value::object_id(Oid{{1, 3, 6, 1, 4, 1, 8072, 2}})});
  pdu.varbinds.push_back(Varbind{Oid{{1, 3, 6, 1, 4, 1, 8072, 2, 1}}, Value::octets(text)});
  return encode_community_message(MessageVersion::V2C, community, pdu);
}

class SnmpFixture : public ::testing::Test {
 public:
  explicit SnmpFixture(std::size_t workers = 2) : runtime_(runtime::testing::workers(workers)) {}

  std::unique_ptr<SnmpCollector> make(const std::string& yaml, CollectorContext s) {
    return std::make_unique<SnmpCollector>(collectors::testing::context_from_yaml(yaml), std::move(s));
  }
  CollectorContext services() {
    auto s = collectors::testing::services(runtime_);
    s.snmp.report_interval = std::chrono::milliseconds(200);
    return s;
  }

  runtime::Runtime runtime_;
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
  runtime::UnboundedSender<types::DeviceJoinTicket> tickets_ = runtime::unbounded_channel<types::DeviceJoinTicket>().first;
};

}  // namespace qf::collectors::snmp::testing

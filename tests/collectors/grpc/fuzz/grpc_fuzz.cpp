// libFuzzer target: arbitrary bytes as an ingest request (protobuf), then
// its payload through the routing of two sources (one taking every topic,
// one overriding the events' source), every event written back out. A
// request that does not decode is routed as a raw payload too, so the
// payload path sees every input. Nothing may crash, hang or overflow the
// stack; a routing without a full channel never waits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collectors/grpc/routing.hpp"
#include "log_ingest.pb.h"
#include "proto/decode.hpp"
#include "runtime/channel.hpp"
#include "runtime/utf8.hpp"
#include "types/log_event.hpp"

namespace {

using namespace qf::collectors::grpc;
namespace rt = qf::runtime;

struct Fixture {
  GrpcRouteTable table;
  std::vector<rt::Receiver<qf::types::LogEventPtr>> rx;

  Fixture() {
    std::vector<GrpcRoute> routes;
    const std::vector<std::vector<std::string>> includes = {{"*"}, {"^app\\.", "(a+)+$"}};
    for (std::size_t i = 0; i < includes.size(); ++i) {
      // Room for the most events one payload can give.
      auto [tx, r] = rt::channel<qf::types::LogEventPtr>(200'000);
      GrpcRoute route;
      route.identifier = "grpc" + std::to_string(i);
      route.device_id = "dev";
      route.patterns = compile_include_patterns(includes[i]);
      route.index = "idx";
      route.tenant_prefix = "tp";
      route.source_override = i == 1;
      route.sender = std::move(tx);
      routes.push_back(std::move(route));
      rx.push_back(std::move(r));
    }
    table.install(std::move(routes));
  }

  void route(std::string_view topic, std::string_view payload) {
    auto r = try_route_grpc_message(table, topic, payload);
    auto* done = std::get_if<qf::Result<RouteOutcome>>(&r);
    if (!done) std::abort();  // every channel had room
    std::string out;
    std::vector<qf::types::LogEventPtr> events;
    for (auto& channel : rx) {
      events.clear();
      channel.try_recv_many(events);
      for (const auto& e : events) {
        out.clear();
        e->serialize(out);
        if (!qf::utf8::is_valid(out)) std::abort();
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  orvk::mevo::LogRequest request;
  const auto why = qf::proto::decode(input, request);
  // The server's own one-pass reader agrees with protobuf's, error text included.
  qf::proto::IngestRequest direct;
  const auto direct_why = qf::proto::decode_log_request(input, direct);
  if (why != direct_why) std::abort();
  if (!why && (direct.topic != request.topic() || direct.log != request.log())) std::abort();
  if (!why) {
    if (!qf::utf8::is_valid(request.topic())) std::abort();  // refused above
    fixture.route(request.topic(), request.log());
  } else {
    fixture.route("app.fuzz", input);
  }
  return 0;
}

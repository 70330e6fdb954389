#pragma once
// A real gRPC server on a loopback port chosen at run time, with the ingest
// dispatch, the health service and v1 reflection, and client helpers.

#include "proto/descriptors.hpp"
#include "proto/ingest.hpp"
#include "proto/reflection.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qf::proto::testing {

inline std::chrono::system_clock::time_point deadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(20);
}

class GrpcServer {
 public:
  explicit GrpcServer(std::shared_ptr<LogIngestImpl> impl) {
    grpc::EnableDefaultHealthCheckService(true);
    ingest_ = make_log_ingest_service(std::move(impl));
    auto reflection =
        make_reflection_service({log_ingest_descriptor_set(), health_descriptor_set(), reflection_descriptor_set()});
    EXPECT_TRUE(reflection.ok());
    if (reflection.ok()) reflection_ = std::move(reflection).value();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(ingest_.get());
    if (reflection_) builder.RegisterService(reflection_.get());
    server_ = builder.BuildAndStart();
    EXPECT_NE(server_, nullptr);
    EXPECT_GT(port_, 0);
    server_->GetHealthCheckService()->SetServingStatus(std::string(kLogIngestServiceName), true);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  ~GrpcServer() {
    // Every call must have ended, or this waits (and the test times out).
    server_->Shutdown(deadline());
    server_->Wait();
  }

  int port() const { return port_; }
  grpc::Server& server() { return *server_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::unique_ptr<grpc::Service> ingest_;
  std::unique_ptr<grpc::Service> reflection_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  int port_ = 0;
};

struct RawResult {
  grpc::Status status;
  std::vector<std::string> responses;
};

// One call of `method` with these encoded messages, then the client's end
// of the stream, whatever kind of method it is.
inline RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                          const std::vector<std::string>& messages,
                          const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline());
  for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  // One operation at a time, so the next event is always that one.
  auto wait = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    return ok;
  };
  RawResult r;
  call->StartCall(nullptr);
  bool open = wait();
  for (const auto& m : messages) {
    if (!open) break;
    grpc::Slice slice(m);
    grpc::ByteBuffer buffer(&slice, 1);
    call->Write(buffer, nullptr);
    open = wait();
  }
  if (open) {
    call->WritesDone(nullptr);
    wait();
  }
  for (;;) {
    grpc::ByteBuffer in;
    call->Read(&in, nullptr);
    if (!wait()) break;
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (in.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    r.responses.push_back(std::move(bytes));
  }
  call->Finish(&r.status, nullptr);
  wait();
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  return r;
}

}  // namespace qf::proto::testing

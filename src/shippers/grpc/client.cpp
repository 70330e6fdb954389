/*
 * Builds the gRPC client of a sink and carries its log requests to the peer. connect_grpc_sink
 * turns the configuration into credentials, channel arguments and a GrpcClient with a small pool
 * of channels. publish_stream_chunk and publish_each take stubs from that pool in turn and send a
 * batch either as one streamed call with a single answer or as one unary call per request. gRPC's
 * callbacks hand the result through a oneshot to the awaiting coroutine, after outcome_of has
 * sorted the status into a CallOutcome kind. What a call needs is held by shared pointers until
 * its final callback, so aborting the awaiting task cancels the call without freeing memory gRPC
 * still uses.
 */
#include "shippers/grpc/client.hpp"

#include "runtime/oneshot.hpp"
#include "shippers/back_off.hpp"

#include "log_ingest.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace qf::shippers::grpc {

using orvk::mevo::LogIngestService;
using orvk::mevo::LogRequest;
using orvk::mevo::LogResponse;

// One connection per call the sink may have in flight (up to a few): the
// calls of one HTTP/2 connection are served one frame after the other on
// each side, so more of them in flight on it only wait longer. A call
// keeps the stub it went out on.
class GrpcClient {
 public:
  using Stub = LogIngestService::Stub;

  // Needs at least one connection, because stub() takes a remainder by the pool size. The address,
  // credentials and arguments are kept so that a channel can be made again later with the same
  // settings.
  GrpcClient(std::string address, std::shared_ptr<::grpc::ChannelCredentials> creds, ::grpc::ChannelArguments args,
             std::size_t connections)
      : address_(std::move(address)), creds_(std::move(creds)), args_(std::move(args)) {
    for (std::size_t i = 0; i < connections; ++i) conns_.push_back(make());
  }
  // The next connection's stub, in turn.
  std::shared_ptr<Stub> stub() {
    // The lock covers both the counter and the pool, which renew_failed() may be changing. With
    // three connections the picks go 0, 1, 2, 0 and so on; the returned pointer is a copy, so it
    // stays usable after its slot is replaced.
    std::lock_guard lock(mu_);
    return conns_[next_++ % conns_.size()].stub;
  }
  // Channels whose last connection attempt failed answer every call at
  // once with that attempt's error until gRPC's own reconnect delay has
  // passed: they are made afresh, so the next call tries the peer now.
  std::size_t renew_failed() {
    std::lock_guard lock(mu_);
    std::size_t renewed = 0;
    for (auto& c : conns_) {
      // Passing false only reads the state and does not start a connection attempt. Channels that
      // are idle, connecting or ready are left alone.
      if (c.channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) continue;
      // Replacing the slot drops only the pool's own references; a call already out on the old
      // stub still holds it and ends on its own.
      c = make();
      ++renewed;
    }
    return renewed;
  }
  // Reads the pool without the lock, so it belongs right after construction, before the client is
  // shared with other tasks.
  bool valid() const { return std::all_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.channel; }); }

 private:
  struct Conn {
    std::shared_ptr<::grpc::Channel> channel;
    std::shared_ptr<Stub> stub;
  };
  // A refused channel leaves both pointers null, which valid() detects. Creating a channel does
  // not connect it, so this is cheap enough to run under the lock.
  Conn make() const {
    Conn c;
    c.channel = ::grpc::CreateCustomChannel(address_, creds_, args_);
    if (c.channel) c.stub = LogIngestService::NewStub(c.channel);
    return c;
  }

  const std::string address_;
  const std::shared_ptr<::grpc::ChannelCredentials> creds_;
  const ::grpc::ChannelArguments args_;
  // Guards conns_ and next_; the members above are const and need no lock.
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::size_t next_ = 0;
};

namespace {

// Where Debian and its relatives keep the system's trusted roots.
constexpr const char* kSystemRoots[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                        "/etc/ssl/cert.pem"};

// Reads a whole PEM file, with `what` naming its role in the error text. Only the presence of a
// BEGIN marker is checked, so an empty file or a DER one is refused here with its path, while a
// damaged PEM body gets through to gRPC.
Result<std::string> read_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format(ErrorKind::not_found, "cannot read the gRPC sink's {} from {}", what, path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::format(ErrorKind::internal, "cannot read the gRPC sink's {} from {}", what, path);
  std::string text = ss.str();
  if (text.find("-----BEGIN") == std::string::npos)
    return Error::format(ErrorKind::invalid_input, "the gRPC sink's {} in {} is not PEM", what, path);
  return text;
}

// Returns the first bundle that opens and is not empty; a missing or empty one falls through to
// the next path. Finding none is not an error.
std::optional<std::string> system_roots() {
  for (const char* p : kSystemRoots) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (!ss.str().empty()) return ss.str();
  }
  return std::nullopt;
}

// The most connections one sink opens to its peer.
constexpr std::size_t kMaxConnections = 8;

// gRPC takes its channel arguments as int. A setting of 3,000,000 s becomes 3,000,000,000 ms,
// which is held at 2,147,483,647 instead of turning negative.
int clamp_int(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, std::numeric_limits<int>::max())); }

Result<std::shared_ptr<::grpc::ChannelCredentials>> credentials(const config::GrpcSinkConfig& sink,
                                                                const GrpcTarget& target, ClientSetup& out) {
  // Plaintext needs both: no tls section and a URL that is not https. An https URL alone gets TLS
  // with default settings, and a tls section turns it on whatever the URL says.
  if (!sink.tls && !target.https) return ::grpc::InsecureChannelCredentials();
  out.tls = true;
  const config::GrpcClientTlsConfig tls = sink.tls.value_or(config::GrpcClientTlsConfig{});
  std::string roots;
  if (tls.ca_cert_path) {
    QF_TRY(roots, read_file(*tls.ca_cert_path, "CA certificate"));
  } else if (auto sys = system_roots()) {
    roots = std::move(*sys);
  }
  std::string cert, key;
  // True when exactly one of the two is set; both or neither pass.
  if (tls.client_cert_path.has_value() != tls.client_key_path.has_value())
    return Error(ErrorKind::invalid_input, "tls.client_cert_path and tls.client_key_path must be set together");
  if (tls.client_cert_path) {
    QF_TRY(cert, read_file(*tls.client_cert_path, "client certificate"));
    QF_TRY(key, read_file(*tls.client_key_path, "client key"));
  }
  // SslCredentials verifies the server in every case, so skipping that takes the experimental TLS
  // options below. With empty roots, gRPC falls back to its own default ones.
  if (!tls.insecure_skip_verify) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = std::move(roots);
    o.pem_cert_chain = std::move(cert);
    o.pem_private_key = std::move(key);
    return ::grpc::SslCredentials(o);
  }
  out.warnings.push_back("TLS certificate verification is off (insecure_skip_verify): any server is trusted");
  namespace ex = ::grpc::experimental;
  // A client certificate is still presented when the server's is not verified, since the peer may
  // ask for one.
  std::vector<ex::IdentityKeyCertPair> identity;
  if (!cert.empty()) identity.push_back(ex::IdentityKeyCertPair{key, cert});
  auto provider = identity.empty() ? std::make_shared<ex::StaticDataCertificateProvider>(roots)
                                   : std::make_shared<ex::StaticDataCertificateProvider>(roots, identity);
  ex::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(provider);
  o.watch_root_certs();
  if (!identity.empty()) o.watch_identity_key_cert_pairs();
  // Three separate checks have to be switched off: the certificate chain, the host name of each
  // call, and the verifier gRPC would otherwise install by default, which compares host names.
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<ex::NoOpCertificateVerifier>());
  auto creds = ex::TlsCredentials(o);
  if (!creds) return Error(ErrorKind::invalid_input, "the TLS settings were refused by gRPC");
  return creds;
}

}  // namespace

// Checks and translates the settings, and fails on the first one that cannot be used. Channels
// connect lazily, so success does not mean that the peer was reached.
Result<ClientSetup> connect_grpc_sink(const config::GrpcSinkConfig& sink) {
  ClientSetup out;
  QF_TRY(GrpcTarget target, parse_grpc_url(sink.url));
  QF_TRY(auto creds, credentials(sink, target, out));
  ::grpc::ChannelArguments args;
  // The agent reads no environment: gRPC would take grpc_proxy/http_proxy.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (sink.proxy) out.warnings.push_back("the proxy setting is not applied to gRPC sinks; the peer is reached directly");
  // Its own connections, so one sink's broken connection is not another's.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Reconnection keeps the sink's own pace (250 ms doubling to 5 s), not
  // gRPC's 2-minute one, so a peer that is back is found within seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(BackOff::kFirstDelay.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(BackOff::kMostDelay.count()));
  // In gRPC this argument is also the least time a connection attempt is given, which is how the
  // connect timeout takes effect.
  if (auto v = sink.effective_connect_timeout_secs()) args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, clamp_int(*v * 1000));
  if (auto v = sink.effective_http2_keep_alive_interval_secs()) args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_int(*v * 1000));
  if (auto v = sink.effective_http2_keep_alive_timeout_secs())
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_int(*v * 1000));
  if (auto v = sink.effective_initial_stream_window_size()) args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, clamp_int(*v));
  if (sink.http2_adaptive_window.value_or(false)) args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  if (auto v = sink.effective_buffer_size()) args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, clamp_int(*v));
  if (sink.user_agent) {
    if (!valid_metadata_value(*sink.user_agent))
      return Error(ErrorKind::invalid_input, "invalid user_agent: it holds a character a header cannot carry");
    args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, *sink.user_agent);
  }
  // Without these limits gRPC's defaults hold: 4 MiB for a received message and no limit for a
  // sent one.
  if (sink.message_limits) {
    if (auto v = sink.message_limits->effective_max_decoding_message_size()) args.SetMaxReceiveMessageSize(clamp_int(*v));
    if (auto v = sink.message_limits->effective_max_encoding_message_size()) args.SetMaxSendMessageSize(clamp_int(*v));
  }
  // The certificate is then checked against this name instead of the URL's host, which helps when
  // the peer is addressed by IP.
  if (out.tls && sink.tls && sink.tls->domain_name) args.SetSslTargetNameOverride(*sink.tls->domain_name);
  // Each channel has its own subchannel pool (above), so its own connection.
  const std::size_t connections = std::clamp<std::size_t>(sink.effective_max_concurrent_requests(), 1, kMaxConnections);
  auto client = std::make_shared<GrpcClient>(target.address, std::move(creds), args, connections);
  if (!client->valid()) return Error::format(ErrorKind::invalid_input, "gRPC refused the channel to {}", target.address);
  out.client = std::move(client);
  return out;
}

namespace {

// Bytes protobuf needs for a length, at seven bits each: 127 takes one, while 300 is shifted once
// to 2 and takes two.
uint64_t varint_size(uint64_t v) {
  uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// The size on the wire, computed without building the message. Each field costs a tag byte, its
// length as a varint and its bytes: a topic of 5 bytes and a log of 300 give (1 + 1 + 5) + (1 + 2
// + 300) = 310.
uint64_t encoded_request_size(const OutRequest& r) {
  // proto3: a field with an empty value is not written.
  uint64_t n = 0;
  if (!r.topic.empty()) n += 1 + varint_size(r.topic.size()) + r.topic.size();
  if (!r.log.empty()) n += 1 + varint_size(r.log.size()) + r.log.size();
  return n;
}

// Reads the peer's message limit out of gRPC's error text, as there is no field for it. "Received
// message larger than max (5242880 vs. 4194304)" yields 4194304, the second number; text of
// another shape yields nothing.
std::optional<uint64_t> peer_limit_of(std::string_view text) {
  constexpr std::string_view kLead = "Received message larger than max (";
  const auto at = text.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kLead.size());
  const auto vs = text.find(" vs. ");
  if (vs == std::string_view::npos) return std::nullopt;
  text.remove_prefix(vs + 5);
  uint64_t limit = 0;
  size_t digits = 0;
  // Nineteen decimal digits fit in 64 bits, so the sum cannot overflow. A longer number leaves a
  // digit where the ')' is expected and is turned down below.
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 19) {
    limit = limit * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= text.size() || text[digits] != ')') return std::nullopt;
  return limit;
}

namespace {

// An OK status only means that the call went through; the answer's accepted flag then decides
// between sent and refused.
CallOutcome outcome_of(const ::grpc::Status& status, const LogResponse& answer) {
  if (status.ok()) {
    if (answer.accepted()) return {CallOutcome::Kind::sent, answer.message()};
    return {CallOutcome::Kind::refused, answer.message()};
  }
  std::string detail = fmt::format("status {}: {}", static_cast<int>(status.error_code()), status.error_message());
  // This status covers overload as well as an oversized message. Only when the text names a limit
  // is it too_large; otherwise it falls to the default case and counts as temporary.
  if (status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
    if (auto limit = peer_limit_of(status.error_message())) {
      return {CallOutcome::Kind::too_large, std::move(detail), limit};
    }
  }
  switch (status.error_code()) {
    // The peer refused these requests for what they hold: it will again.
    case ::grpc::StatusCode::INVALID_ARGUMENT: return {CallOutcome::Kind::invalid, std::move(detail)};
    // The sink's calls are refused whatever they carry (credentials, a
    // disabled device, not the ingest service): until that changes.
    case ::grpc::StatusCode::UNAUTHENTICATED:
    case ::grpc::StatusCode::PERMISSION_DENIED:
    case ::grpc::StatusCode::UNIMPLEMENTED:
    case ::grpc::StatusCode::NOT_FOUND:
    case ::grpc::StatusCode::FAILED_PRECONDITION: return {CallOutcome::Kind::permanent, std::move(detail)};
    // Not reached, timed out, overloaded, or broken off.
    default: return {CallOutcome::Kind::temporary, std::move(detail)};
  }
}

// Must run before the call starts, as metadata added later is not sent. The deadline is a point in
// time, so calls prepared with the same one share what is left of it.
void prepare(::grpc::ClientContext& ctx, const Metadata& md, std::chrono::system_clock::time_point deadline) {
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  ctx.set_deadline(deadline);
}

// One PublishStream call. It keeps itself alive until gRPC's last callback;
// the awaiting task keeps it too, so it can still cancel it.
class StreamCall final : public ::grpc::ClientWriteReactor<LogRequest> {
 public:
  StreamCall(std::vector<OutRequest> requests, runtime::OneshotSender<CallOutcome> done)
      : done_(std::move(done)) {
    // gRPC holds pointers into this vector while it writes, so it is filled here and not changed
    // afterwards.
    requests_.reserve(requests.size());
    for (auto& r : requests) {
      LogRequest m;
      m.set_topic(std::move(r.topic));
      m.set_log(std::move(r.log));
      requests_.push_back(std::move(m));
    }
  }

  // `self` must own this object. Storing it makes a deliberate reference cycle, which OnDone
  // breaks.
  void start(std::shared_ptr<StreamCall> self, GrpcClient& client, const Metadata& md,
             std::chrono::system_clock::time_point deadline) {
    self_ = std::move(self);
    prepare(ctx_, md, deadline);
    stub_ = client.stub();
    stub_->async()->PublishStream(&ctx_, &answer_, this);
    // The first write is queued before StartCall, which is allowed, and callbacks begin only after
    // StartCall. By then the context, the stub and self_ are all in place.
    write_next();
    StartCall();
  }

  void cancel() { ctx_.TryCancel(); }

  void OnWriteDone(bool ok) override {
    if (!ok) return;  // the call is over; OnDone tells how
    write_next();
  }

  // Runs once, last, for a cancelled call too, so the receiver gets its outcome and the reference
  // is released on every ending.
  void OnDone(const ::grpc::Status& status) override {
    done_.send(outcome_of(status, answer_));
    // Moved to a local so that the object is destroyed only as this function returns; no member
    // may be used after this line.
    auto keep = std::move(self_);  // the last reference may be this one
  }

 private:
  // Writes are hinted as buffered but the last, which also half-closes.
  void write_next() {
    // One write is in flight at a time, each started from the previous one's OnWriteDone. Of three
    // requests, 0 and 1 go out with the buffer hint and 2 ends the stream. The batch must hold at
    // least one request, because the half-close travels with the last write.
    if (next_ >= requests_.size()) return;
    const size_t i = next_++;
    if (i + 1 == requests_.size()) StartWriteLast(&requests_[i], ::grpc::WriteOptions());
    else StartWrite(&requests_[i], ::grpc::WriteOptions().set_buffer_hint());
  }

  std::vector<LogRequest> requests_;
  size_t next_ = 0;
  ::grpc::ClientContext ctx_;
  LogResponse answer_;
  runtime::OneshotSender<CallOutcome> done_;
  std::shared_ptr<GrpcClient::Stub> stub_;
  std::shared_ptr<StreamCall> self_;
};

// Cancels the call when the awaiting task is aborted before the answer.
template <typename Call>
struct CancelOnExit {
  std::shared_ptr<Call> call;
  bool answered = false;
  ~CancelOnExit() {
    if (!answered && call) call->cancel();
  }
};

// Everything gRPC reads or fills during one unary call, in one block, so that a single shared
// pointer keeps it all alive.
struct UnaryCall {
  std::shared_ptr<GrpcClient::Stub> stub;
  ::grpc::ClientContext ctx;
  LogRequest request;
  LogResponse answer;
  void cancel() { ctx.TryCancel(); }
};

}  // namespace

std::size_t renew_failed_channels(GrpcClient& client) { return client.renew_failed(); }

// Sends the batch as one stream, so a single outcome stands for all its requests; it does not tell
// which of them a failure concerns.
runtime::Task<CallOutcome> publish_stream_chunk(std::shared_ptr<GrpcClient> client, std::vector<OutRequest> requests,
                                                Metadata metadata, std::chrono::system_clock::time_point deadline) {
  auto [tx, rx] = runtime::oneshot<CallOutcome>();
  auto call = std::make_shared<StreamCall>(std::move(requests), std::move(tx));
  CancelOnExit<StreamCall> guard{call};
  call->start(call, *client, metadata, deadline);
  auto got = co_await rx.recv();
  guard.answered = true;
  // The sender went away without a value. That counts as temporary, so it is not taken for a
  // refusal of the content.
  if (!got) co_return CallOutcome{CallOutcome::Kind::temporary, "the call ended without an answer"};
  co_return std::move(*got);
}

// Starts all calls before waiting for the first, then collects the answers in request order:
// out[i] belongs to requests[i], however the calls finish.
runtime::Task<std::vector<CallOutcome>> publish_each(std::shared_ptr<GrpcClient> client,
                                                     std::vector<OutRequest> requests, Metadata metadata,
                                                     std::chrono::system_clock::time_point deadline) {
  const size_t n = requests.size();
  std::vector<std::shared_ptr<UnaryCall>> calls;
  std::vector<runtime::OneshotReceiver<CallOutcome>> answers;
  calls.reserve(n);
  answers.reserve(n);
  for (auto& r : requests) {
    auto call = std::make_shared<UnaryCall>();
    call->request.set_topic(std::move(r.topic));
    call->request.set_log(std::move(r.log));
    prepare(call->ctx, metadata, deadline);
    auto [tx, rx] = runtime::oneshot<CallOutcome>();
    // gRPC stores the callback in a std::function, which must be copyable; the shared pointer
    // makes the captured sender so.
    auto done = std::make_shared<runtime::OneshotSender<CallOutcome>>(std::move(tx));
    call->stub = client->stub();
    // The callback's copy of `call` keeps the context, request and answer alive until gRPC is
    // done, even if this coroutine is gone by then.
    call->stub->async()->Publish(&call->ctx, &call->request, &call->answer,
                                    [call, done](::grpc::Status status) { done->send(outcome_of(status, call->answer)); });
    calls.push_back(std::move(call));
    answers.push_back(std::move(rx));
  }
  std::vector<CallOutcome> out;
  out.reserve(n);
  // Cancels what has not been collected if the task is aborted midway. With five calls and an
  // abort while waiting for the third, `answered` is 2 and calls 2, 3 and 4 are cancelled; for one
  // that has already finished this changes nothing. After a full run the loop has nothing left to
  // do.
  struct CancelRest {
    std::vector<std::shared_ptr<UnaryCall>>& calls;
    size_t& answered;
    ~CancelRest() {
      for (size_t i = answered; i < calls.size(); ++i) calls[i]->cancel();
    }
  };
  size_t answered = 0;
  CancelRest guard{calls, answered};
  for (auto& rx : answers) {
    auto got = co_await rx.recv();
    out.push_back(got ? std::move(*got) : CallOutcome{CallOutcome::Kind::temporary, "the call ended without an answer"});
    ++answered;
  }
  co_return out;
}

}  // namespace qf::shippers::grpc

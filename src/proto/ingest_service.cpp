#include "proto/ingest.hpp"

#include "proto/decode.hpp"

#include "log_ingest.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace qf::proto {

namespace {

using Raw = grpc::ByteBuffer;

constexpr const char* kMissingMessage = "Missing request message.";
constexpr const char* kDropped = "the call was dropped without an answer";

grpc::Status to_grpc(const IngestStatus& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message);
}

std::string flatten(const Raw& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Raw encode(const IngestResponse& r) {
  orvk::mevo::LogResponse msg;
  msg.set_accepted(r.accepted);
  msg.set_message(r.message);
  const std::string bytes = msg.SerializeAsString();
  grpc::Slice slice(bytes);
  return Raw(&slice, 1);
}

// A decoded request, or the status that says why there is none.
std::optional<IngestStatus> decode_request(const Raw& buffer, IngestRequest& out) {
  // A small message comes in one slice: read it where it lies.
  grpc::Slice one;
  std::optional<std::string> why;
  if (buffer.TrySingleSlice(&one).ok()) {
    why = decode_log_request(std::string_view(reinterpret_cast<const char*>(one.begin()), one.size()), out);
  } else {
    why = decode_log_request(flatten(buffer), out);
  }
  if (why) return IngestStatus{StatusCode::internal, std::move(*why)};
  return std::nullopt;
}

CallInfo call_info(const grpc::CallbackServerContext& ctx) {
  CallInfo info;
  const auto& md = ctx.client_metadata();
  info.metadata.reserve(md.size());
  for (const auto& [k, v] : md) info.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  info.peer = ctx.peer();
  // gRPC gives a call without deadline the far future.
  const auto deadline = ctx.deadline();
  if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) info.deadline = deadline;
  return info;
}

// The context of a call until its OnDone. The lock is recursive: gRPC may
// run a reaction inside TryCancel.
class Life final : public CallLife {
 public:
  explicit Life(grpc::CallbackServerContext* ctx) : ctx_(ctx) {}

  void cancel() override {
    std::lock_guard lock(m_);
    if (ctx_) ctx_->TryCancel();
  }
  void hold(std::shared_ptr<void> holder) override {
    {
      std::lock_guard lock(m_);
      if (ctx_) {
        held_.push_back(std::move(holder));
        return;
      }
    }
    holder.reset();
  }
  // From OnDone: what was held goes now, outside the lock.
  void over() {
    std::vector<std::shared_ptr<void>> held;
    {
      std::lock_guard lock(m_);
      ctx_ = nullptr;
      held.swap(held_);
    }
  }

 private:
  std::recursive_mutex m_;
  grpc::CallbackServerContext* ctx_;
  std::vector<std::shared_ptr<void>> held_;
};

// ---- Publish ----

class UnaryReply final : public detail::ReplySink {
 public:
  UnaryReply(grpc::ServerUnaryReactor* reactor, Raw* response, std::shared_ptr<Life> life)
      : reactor_(reactor), response_(response), life_(std::move(life)) {}
  ~UnaryReply() override { answer(std::nullopt, IngestStatus{StatusCode::internal, kDropped}); }

  void answer(std::optional<IngestResponse> response, IngestStatus status) override {
    if (answered_.exchange(true)) return;
    if (status.code == StatusCode::ok) *response_ = encode(response ? *response : IngestResponse{});
    reactor_->Finish(to_grpc(status));
  }
  std::shared_ptr<CallLife> life() const override { return life_; }

 private:
  std::atomic<bool> answered_{false};
  grpc::ServerUnaryReactor* reactor_;  // valid until the one Finish
  Raw* response_;
  std::shared_ptr<Life> life_;
};

// Ends a cancelled call at once: its answer could reach nobody.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryCall(grpc::CallbackServerContext* ctx) : life_(std::make_shared<Life>(ctx)) {}
  const std::shared_ptr<Life>& life() const { return life_; }
  void watch(const std::shared_ptr<UnaryReply>& reply) { reply_ = reply; }
  void OnCancel() override {
    // A reply already gone has answered.
    if (auto reply = reply_.lock()) reply->answer(std::nullopt, IngestStatus{StatusCode::cancelled, "the call was cancelled"});
  }
  void OnDone() override {
    life_->over();
    delete this;
  }

 private:
  std::weak_ptr<UnaryReply> reply_;
  std::shared_ptr<Life> life_;
};

// ---- PublishStream ----

// Runs the implementation's callback on a gRPC thread, which no exception
// may reach.
void hand_over(const std::function<void(StreamItem)>& on_item, StreamItem item) {
  try {
    on_item(std::move(item));
  } catch (...) {
  }
}

class StreamCall;

using Receiver = std::shared_ptr<const std::function<void(StreamItem)>>;

// What the call, its stream and its reply share. The call may end (and be
// deleted) while the implementation still holds the stream or the reply.
struct StreamState {
  std::mutex m;
  StreamCall* call = nullptr;  // null once the call is done
  bool finished = false;       // Finish issued: no further reads
  bool ended = false;          // no further items
  std::function<void(StreamItem)> waiting;  // next()'s
  // The poll form: `receiver` takes the next item when `polled`. It goes
  // with the stream's end or the call, which breaks the cycle through a
  // reader that holds the stream.
  Receiver receiver;
  bool polled = false;

  bool can_read_locked() const { return !ended && !finished && call != nullptr; }
};

class StreamCall final : public grpc::ServerReadReactor<Raw> {
 public:
  StreamCall(grpc::CallbackServerContext* ctx, Raw* response)
      : ctx_(ctx), response_(response), state_(std::make_shared<StreamState>()), life_(std::make_shared<Life>(ctx)) {
    state_->call = this;
  }

  const std::shared_ptr<StreamState>& state() const { return state_; }
  const std::shared_ptr<Life>& life() const { return life_; }

  // Both run with the state's lock held. gRPC runs read reactions on its
  // own threads, never inside StartRead, so holding it cannot deadlock.
  void read_locked() {
    StartRead(&buffer_);
  }
  void finish_locked(const std::optional<IngestResponse>& response, const IngestStatus& status) {
    if (status.code == StatusCode::ok) *response_ = encode(response ? *response : IngestResponse{});
    Finish(to_grpc(status));
  }

  void OnReadDone(bool ok) override {
    StreamItem item;
    if (ok) {
      if (auto bad = decode_request(buffer_, item.message)) {
        item.kind = StreamItem::Kind::error;
        item.error = std::move(*bad);
      } else {
        item.kind = StreamItem::Kind::message;
      }
    } else if (ctx_->IsCancelled()) {
      item.kind = StreamItem::Kind::error;
      item.error = IngestStatus{StatusCode::cancelled, "the call was cancelled"};
    }
    buffer_.Clear();
    std::function<void(StreamItem)> deliver;
    Receiver receiver;
    {
      std::lock_guard lock(state_->m);
      StreamState& st = *state_;
      if (item.kind != StreamItem::Kind::message) st.ended = true;
      if (st.waiting) {
        deliver = std::move(st.waiting);
        st.waiting = nullptr;
      } else if (st.polled) {
        st.polled = false;
        receiver = st.receiver;
        if (st.ended) st.receiver.reset();
      }
    }
    if (deliver) hand_over(deliver, std::move(item));
    if (receiver) hand_over(*receiver, std::move(item));
  }

  // The implementation waiting for an item learns of the cancel now; the
  // outstanding read still completes, but delivers to no one.
  void OnCancel() override {
    const IngestStatus cancelled{StatusCode::cancelled, "the call was cancelled"};
    std::function<void(StreamItem)> deliver;
    Receiver receiver;
    StreamItem item;
    item.kind = StreamItem::Kind::error;
    item.error = cancelled;
    {
      std::lock_guard lock(state_->m);
      StreamState& st = *state_;
      st.ended = true;
      deliver = std::move(st.waiting);
      st.waiting = nullptr;
      if (st.polled) {
        st.polled = false;
        receiver = std::move(st.receiver);
      }
      if (!st.finished) {
        st.finished = true;
        finish_locked(std::nullopt, cancelled);
      }
    }
    if (deliver) hand_over(deliver, item);
    if (receiver) hand_over(*receiver, std::move(item));
  }

  void OnDone() override {
    Receiver receiver;
    {
      std::lock_guard lock(state_->m);
      state_->call = nullptr;
      state_->finished = true;
      state_->ended = true;
      receiver = std::move(state_->receiver);
    }
    life_->over();
    delete this;
  }

 private:
  grpc::CallbackServerContext* ctx_;
  Raw* response_;
  Raw buffer_;
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<Life> life_;
};

class Stream final : public IngestRequestStream {
 public:
  explicit Stream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

  void next(std::function<void(StreamItem)> on_item) override {
    StreamItem now;
    {
      std::lock_guard lock(state_->m);
      if (state_->waiting) {
        now.kind = StreamItem::Kind::error;
        now.error = IngestStatus{StatusCode::internal, "an item was asked for while another was awaited"};
      } else if (state_->can_read_locked()) {
        state_->waiting = std::move(on_item);
        state_->call->read_locked();
        return;
      }
    }
    on_item(std::move(now));
  }

  void set_receiver(std::function<void(StreamItem)> on_item) override {
    auto receiver = std::make_shared<const std::function<void(StreamItem)>>(std::move(on_item));
    std::lock_guard lock(state_->m);
    if (state_->call != nullptr) state_->receiver = std::move(receiver);
  }

  std::optional<StreamItem> poll() override {
    std::lock_guard lock(state_->m);
    StreamState& st = *state_;
    if (st.polled || st.waiting) {
      StreamItem twice;
      twice.kind = StreamItem::Kind::error;
      twice.error = IngestStatus{StatusCode::internal, "an item was asked for while another was awaited"};
      return twice;
    }
    if (!st.can_read_locked() || !st.receiver) {
      st.receiver.reset();
      return StreamItem{};
    }
    st.polled = true;
    st.call->read_locked();
    return std::nullopt;
  }

 private:
  std::shared_ptr<StreamState> state_;
};

class StreamReply final : public detail::ReplySink {
 public:
  StreamReply(std::shared_ptr<StreamState> state, std::shared_ptr<Life> life)
      : state_(std::move(state)), life_(std::move(life)) {}
  std::shared_ptr<CallLife> life() const override { return life_; }
  ~StreamReply() override { answer(std::nullopt, IngestStatus{StatusCode::internal, kDropped}); }

  void answer(std::optional<IngestResponse> response, IngestStatus status) override {
    std::lock_guard lock(state_->m);
    if (state_->finished || state_->call == nullptr) return;
    state_->finished = true;
    state_->call->finish_locked(response, status);
  }

 private:
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<Life> life_;
};

// ---- The service ----

using Base = orvk::mevo::LogIngestService::WithRawCallbackMethod_Publish<
    orvk::mevo::LogIngestService::WithRawCallbackMethod_PublishStream<orvk::mevo::LogIngestService::Service>>;

class Dispatch final : public Base {
 public:
  explicit Dispatch(std::shared_ptr<LogIngestImpl> impl) : impl_(std::move(impl)) {}

  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* ctx, const Raw* request, Raw* response) override {
    // A unary call whose client closed its side before any message.
    if (!request->Valid()) {
      grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
      reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, kMissingMessage));
      return reactor;
    }
    IngestRequest decoded;
    if (auto bad = decode_request(*request, decoded)) {
      grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
      reactor->Finish(to_grpc(*bad));
      return reactor;
    }
    auto* call = new UnaryCall(ctx);
    auto reply = std::make_shared<UnaryReply>(call, response, call->life());
    call->watch(reply);
    // An exception must not reach gRPC's thread; the lost reply ends the call.
    try {
      impl_->publish(std::move(decoded), call_info(*ctx), IngestReply(std::move(reply)));
    } catch (...) {
    }
    return call;
  }

  grpc::ServerReadReactor<Raw>* PublishStream(grpc::CallbackServerContext* ctx, Raw* response) override {
    auto* call = new StreamCall(ctx, response);
    try {
      impl_->publish_stream(std::make_shared<Stream>(call->state()), call_info(*ctx),
                            IngestReply(std::make_shared<StreamReply>(call->state(), call->life())));
    } catch (...) {
    }
    return call;
  }

 private:
  std::shared_ptr<LogIngestImpl> impl_;
};

}  // namespace

std::unique_ptr<grpc::Service> make_log_ingest_service(std::shared_ptr<LogIngestImpl> impl) {
  return std::make_unique<Dispatch>(std::move(impl));
}

}  // namespace qf::proto

/*
 * Answers gRPC server-reflection queries out of a private descriptor pool that is filled once,
 * before the service is handed out. The factory installs the check, then `load` parses the sets
 * and fills the pool, the encoded files and the service names. After that, requests only read this
 * state, so concurrent streams share it without a lock. Each accepted stream gets a heap-allocated
 * `Session` that loops read, `answer`, write until the client stops sending or a write fails; a
 * stream the check turns down gets a `Refused` instead.
 */
#include "proto/reflection.hpp"

#include "grpc/reflection/v1/reflection.grpc.pb.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <set>
#include <string>

namespace qf::proto {

namespace {

namespace v1 = grpc::reflection::v1;
namespace pb = google::protobuf;

// Gathers what the pool reports while building one file into a single line, so `load` can return
// it in its error. Two problems read as "a.proto: pkg.M: first; a.proto: pkg.N: second".
class Collector final : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element, const pb::Message*, ErrorLocation,
                const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}: {}", filename, element, message);
  }
  std::string text;
};

class Reflection final : public v1::ServerReflection::CallbackService {
 public:
  Result<void> load(const std::vector<std::string_view>& sets) {
    std::vector<pb::FileDescriptorProto> pending;
    for (const auto set_bytes : sets) {
      pb::FileDescriptorSet set;
      if (!set.ParseFromArray(set_bytes.data(), static_cast<int>(set_bytes.size()))) {
        return Error("a descriptor set does not parse");
      }
      for (auto& f : *set.mutable_file()) pending.push_back(std::move(f));
    }
    // Build files once their imports are built, whatever the order given.
    while (!pending.empty()) {
      bool progress = false;
      for (auto it = pending.begin(); it != pending.end();) {
        // The first copy built wins; a later one with the same name is dropped without comparing
        // contents.
        if (pool_.FindFileByName(it->name()) != nullptr) {
          it = pending.erase(it);  // the same file in two sets
          continue;
        }
        bool ready = true;
        // The pool can link a file only against imports it already holds. Given a (imports b) and
        // then b, the first pass skips a and builds b, and the second builds a.
        for (const auto& dep : it->dependency()) ready = ready && pool_.FindFileByName(dep) != nullptr;
        if (!ready) {
          ++it;
          continue;
        }
        Collector errors;
        const pb::FileDescriptor* file = pool_.BuildFileCollectingErrors(*it, &errors);
        if (file == nullptr) return Error(fmt::format("descriptor of {} does not build: {}", it->name(), errors.text));
        // Keeps the input message's encoding, because a descriptor copied back out of the pool
        // loses its source info, and the comments with it.
        files_[it->name()] = it->SerializeAsString();
        for (int i = 0; i < file->service_count(); ++i) services_.push_back(file->service(i)->full_name());
        it = pending.erase(it);
        progress = true;
      }
      if (!progress) {
        return Error(fmt::format("descriptor of {} imports a file that no descriptor set holds", pending.front().name()));
      }
    }
    return ok();
  }

  // Call before the service takes streams: `check_` is read there without a lock.
  void set_check(ReflectionCheck check) { check_ = std::move(check); }

  grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse>* ServerReflectionInfo(
      grpc::CallbackServerContext* ctx) override {
    if (check_) {
      CallInfo info;
      // The metadata views are not null-terminated, so they are copied by length. A key sent twice
      // gives two entries.
      for (const auto& [k, v] : ctx->client_metadata())
        info.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      info.peer = ctx->peer();
      if (auto refused = check_(info))
        return new Refused(grpc::Status(static_cast<grpc::StatusCode>(refused->code), refused->message));
    }
    return new Session(*this);
  }

 private:
  // One reflection stream: each request gets one response, in order.
  class Session final : public grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse> {
   public:
    // gRPC holds back operations started here until the reactor has been returned to it.
    explicit Session(const Reflection& r) : r_(r) { StartRead(&request_); }

    void OnReadDone(bool ok) override {
      // No further message will come, typically because the client closed its side; the stream
      // then ends normally.
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      // The message is reused, so the previous answer has to go first. Both messages are members
      // because gRPC uses them until the matching callback, and the next read starts only after
      // the write is done.
      response_.Clear();
      r_.answer(request_, response_);
      StartWrite(&response_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the response could not be sent"));
        return;
      }
      StartRead(&request_);
    }
    // The last callback gRPC makes on a reactor, so the object can free itself here.
    void OnDone() override { delete this; }

   private:
    // Borrowed: the service has to outlive its open streams.
    const Reflection& r_;
    v1::ServerReflectionRequest request_;
    v1::ServerReflectionResponse response_;
  };

  // A stream the check refused: ended at once.
  class Refused final : public grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse> {
   public:
    explicit Refused(grpc::Status status) { Finish(std::move(status)); }
    void OnDone() override { delete this; }
  };

  void answer(const v1::ServerReflectionRequest& req, v1::ServerReflectionResponse& resp) const {
    resp.set_valid_host(req.host());
    *resp.mutable_original_request() = req;
    switch (req.message_request_case()) {
      case v1::ServerReflectionRequest::kFileByFilename:
        send_file(pool_.FindFileByName(req.file_by_filename()), resp, "file not found");
        return;
      case v1::ServerReflectionRequest::kFileContainingSymbol:
        send_file(pool_.FindFileContainingSymbol(req.file_containing_symbol()), resp, "symbol not found");
        return;
      case v1::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const pb::Descriptor* type = pool_.FindMessageTypeByName(ext.containing_type());
        // An unknown containing type and an unknown number end in the same "extension not found"
        // answer.
        const pb::FieldDescriptor* field =
            type != nullptr ? pool_.FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        send_file(field != nullptr ? field->file() : nullptr, resp, "extension not found");
        return;
      }
      case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type = pool_.FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (type == nullptr) {
          error(resp, grpc::StatusCode::NOT_FOUND, "type not found");
          return;
        }
        std::vector<const pb::FieldDescriptor*> extensions;
        // A known type without extensions gets its name and an empty list, not an error.
        pool_.FindAllExtensions(type, &extensions);
        auto* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* e : extensions) out->add_extension_number(e->number());
        return;
      }
      case v1::ServerReflectionRequest::kListServices: {
        // Taking the mutable field selects this kind of response even when there are no services
        // to list.
        auto* out = resp.mutable_list_services_response();
        for (const auto& name : services_) out->add_service()->set_name(name);
        return;
      }
      case v1::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
        break;
    }
    // Reached when the request's oneof is unset, which is also how a request kind unknown to this
    // schema arrives.
    error(resp, grpc::StatusCode::INVALID_ARGUMENT, "no request given");
  }

  // The file, then every file it imports, directly or not; as compiled,
  // with their comments.
  void send_file(const pb::FileDescriptor* file, v1::ServerReflectionResponse& resp, const char* not_found) const {
    if (file == nullptr) {
      error(resp, grpc::StatusCode::NOT_FOUND, not_found);
      return;
    }
    auto* out = resp.mutable_file_descriptor_response();
    // Files often share imports, so a name can be queued more than once; only its first visit
    // sends it.
    std::set<std::string> sent;
    std::vector<const pb::FileDescriptor*> todo{file};
    while (!todo.empty()) {
      const pb::FileDescriptor* f = todo.back();
      todo.pop_back();
      if (!sent.insert(f->name()).second) continue;
      // `at` finds an entry because `load` records one for each file it builds into the pool.
      out->add_file_descriptor_proto(files_.at(f->name()));
      // Pushed last to first so that the first import is popped next. If a imports b and c, the
      // order sent is a, b, b's own imports, then c.
      for (int i = f->dependency_count() - 1; i >= 0; --i) todo.push_back(f->dependency(i));
    }
  }

  // The error travels inside a normal response, so the stream stays open and the next request is
  // still read.
  static void error(v1::ServerReflectionResponse& resp, grpc::StatusCode code, const char* message) {
    auto* e = resp.mutable_error_response();
    e->set_error_code(static_cast<int>(code));
    e->set_error_message(message);
  }

  // Owns the descriptors that lookups return, so those pointers stay valid as long as the service
  // does.
  pb::DescriptorPool pool_;
  std::map<std::string, std::string> files_;  // name -> encoded FileDescriptorProto
  // Full names in the order their files were built.
  std::vector<std::string> services_;
  ReflectionCheck check_;
};

}  // namespace

Result<std::unique_ptr<grpc::Service>> make_reflection_service(const std::vector<std::string_view>& descriptor_sets,
                                                               ReflectionCheck check) {
  auto service = std::make_unique<Reflection>();
  service->set_check(std::move(check));
  // On failure the partly filled service is destroyed here and the caller gets only the error.
  if (auto r = service->load(descriptor_sets); !r.ok()) return std::move(r).error().context("reflection service");
  return std::unique_ptr<grpc::Service>(std::move(service));
}

}  // namespace qf::proto

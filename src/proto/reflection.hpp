#pragma once
// The standard server-reflection service, version 1
// (grpc.reflection.v1.ServerReflection). gRPC's own reflection library in
// this distribution serves only the older v1alpha.

#include "proto/ingest.hpp"
#include "runtime/error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace grpc {
class Service;
}

namespace qf::proto {

// A reflection service describing the files of the given encoded
// FileDescriptorSets (see descriptors.hpp), comments included, and listing
// every service they define. A set that does not parse, or a file whose
// imports are in none of the sets, is an error. The service must outlive
// the server it is registered with.
//
// `check`, when set, runs before a stream is served (on a gRPC thread, so
// it must not wait): a status ends the stream with it.
using ReflectionCheck = std::function<std::optional<IngestStatus>(const CallInfo&)>;
Result<std::unique_ptr<grpc::Service>> make_reflection_service(const std::vector<std::string_view>& descriptor_sets,
                                                               ReflectionCheck check = nullptr);

}  // namespace qf::proto

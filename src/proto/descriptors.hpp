#pragma once
// The encoded FileDescriptorSets compiled into the program, with their
// documentation comments, for the server-reflection service.

#include <string_view>

namespace qf::proto {

// "log_ingest.proto" alone: the ingest messages and service.
std::string_view log_ingest_descriptor_set();
// "grpc/health/v1/health.proto": the standard health-checking service.
std::string_view health_descriptor_set();
// "grpc/reflection/v1/reflection.proto": the reflection service itself.
std::string_view reflection_descriptor_set();

}  // namespace qf::proto

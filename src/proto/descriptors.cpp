/*
 * Hands out views of descriptor bytes linked into the program, without copying or parsing them.
 * The arrays last as long as the program, so a caller may keep a view for as long as it likes.
 */
#include "proto/descriptors.hpp"

#include <cstddef>

// Defined by the embedded descriptor sets the build generates.
extern const unsigned char qf_log_ingest_descriptor_set[];
extern const std::size_t qf_log_ingest_descriptor_set_size;
extern const unsigned char qf_health_descriptor_set[];
extern const std::size_t qf_health_descriptor_set_size;
extern const unsigned char qf_reflection_descriptor_set[];
extern const std::size_t qf_reflection_descriptor_set_size;

namespace qf::proto {

namespace {
// The size is passed along because encoded bytes can contain zeros, so the length cannot be found
// as for a C string.
std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

std::string_view log_ingest_descriptor_set() {
  return view(qf_log_ingest_descriptor_set, qf_log_ingest_descriptor_set_size);
}

std::string_view health_descriptor_set() { return view(qf_health_descriptor_set, qf_health_descriptor_set_size); }

std::string_view reflection_descriptor_set() {
  return view(qf_reflection_descriptor_set, qf_reflection_descriptor_set_size);
}

}  // namespace qf::proto

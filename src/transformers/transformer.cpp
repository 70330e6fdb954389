#include "transformers/transformer.hpp"

#include <fmt/format.h>

#include <variant>

namespace qf::transformers {

// One line per kind: each kind's maker is declared in <kind>/<kind>.hpp.
Result<TransformerPtr> create_transformer(std::string identifier, const config::TransformType& entry,
                                          const TransformerServices& services) {
  (void)identifier;
  (void)services;
  return Error(ErrorKind::unavailable, fmt::format("transform kind '{}' is not available", entry.type_tag()));
}

}  // namespace qf::transformers

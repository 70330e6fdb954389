/*
 * Joins a syntax error's message with its position when the mark is known.
 */
#include "config/serde/text.hpp"

namespace qf::config::serde {

std::string SyntaxError::text() const {
  if (!mark.known()) return message;
  return message + " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

}  // namespace qf::config::serde

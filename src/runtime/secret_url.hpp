#pragma once
// URL texts as log lines, error texts and debug text show them: whatever may
// be a password (or, in log lines and errors, a lone user part, which may be
// a token) never appears. One reading of where the user information sits
// serves every form, and it errs towards finding one: a URL that no parser
// would take (one slash, no scheme, a password holding '/', '?', '#' or '@')
// is read the way the most careless of them would read it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf::runtime {

// The one text that stands for a secret.
inline constexpr std::string_view kSecretMask = "***";

// Where the user information of a URL text sits.
struct UrlUserInfo {
  std::size_t begin = 0;             // its first byte
  std::size_t at = 0;                // the '@' that ends it
  std::optional<std::size_t> colon;  // the ':' before a password, when there is one
};

// None when the text holds no user information.
std::optional<UrlUserInfo> url_user_info(std::string_view url);

// For log lines and errors: the password, or a lone user part, replaced by
// the mask ("http://user:***@host", "http://***@host").
std::string masked_url(std::string_view url);

// For debug text of records: only a password replaced by the mask; a lone
// user part and an empty password stay.
std::string url_password_masked(std::string_view url);

// Without any user information ("http://host").
std::string url_without_user_info(std::string_view url);

}  // namespace qf::runtime

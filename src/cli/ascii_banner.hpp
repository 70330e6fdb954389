#pragma once
// The banner: the agent's name in large letters and its one-line tagline.

#include <string>

namespace qf::cli {

inline constexpr const char* kBannerTitle = "QuorLen  Forwarder";
inline constexpr const char* kTagline =
    "A MEVO agent for real-time monitoring, data collection, and security event management";

// The figure of `title`, a line break, the tagline and a line break; a
// single line break when the title cannot be drawn.
std::string banner_text_for(const std::string& title);
std::string banner_text();

// The banner, an empty line and the hint to ask for help, on standard output.
void print_help_hint();

}  // namespace qf::cli

/*
 * Builds the banner as one string, which serves the command-line parser as its top-level
 * description and print_help_hint as the text before its hint.
 */
#include "cli/ascii_banner.hpp"

#include "cli/figlet.hpp"

#include <cstdio>

namespace qf::cli {

std::string banner_text_for(const std::string& title) {
  auto figure = figlet::render(title);
  if (!figure) return "\n";
  return *figure + "\n" + kTagline + "\n";
}

std::string banner_text() { return banner_text_for(kBannerTitle); }

void print_help_hint() {
  const std::string text = banner_text() + "\ntry with --help (or -h) to see available commands\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace qf::cli

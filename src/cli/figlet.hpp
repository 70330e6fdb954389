#pragma once
// A small FIGlet renderer: horizontal smushing with the standard font's
// rules (equal characters, underscores, hierarchy, opposite pairs), one line
// of text, no wrapping.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf::cli::figlet {

inline constexpr std::size_t kHeight = 6;
inline constexpr char kHardBlank = '$';

struct Glyph {
  char code;
  std::array<std::string_view, kHeight> rows;  // all of one width
};

std::span<const Glyph> standard_glyphs();

// The figure of `text` in the standard font, rows joined by '\n' (no final
// line break), hard blanks shown as spaces; none when `text` is empty or
// holds a character the font lacks.
std::optional<std::string> render(std::string_view text);

}  // namespace qf::cli::figlet

#include "cli/figlet.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qf::cli::figlet {

namespace {

const Glyph* find_glyph(char c) {
  for (const Glyph& g : standard_glyphs())
    if (g.code == c) return &g;
  return nullptr;
}

bool one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The character two overlapping ones become, or '\0' when they do not
// smush. Narrow glyphs (under two columns) never smush.
char smush(char l, char r, std::size_t prev_width, std::size_t cur_width) {
  if (l == ' ') return r;
  if (r == ' ') return l;
  if (prev_width < 2 || cur_width < 2) return '\0';
  if (l == kHardBlank || r == kHardBlank) return '\0';
  if (l == r) return l;  // equal characters
  if (l == '_' && one_of(r, "|/\\[]{}()<>")) return r;  // underscores give way
  if (r == '_' && one_of(l, "|/\\[]{}()<>")) return l;
  // hierarchy: | then /\ then [] then {} then () then <>
  static const char* const classes[] = {"|", "/\\", "[]", "{}", "()", "<>"};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = i + 1; j < 6; ++j) {
      if (one_of(l, classes[i]) && one_of(r, classes[j])) return r;
      if (one_of(r, classes[i]) && one_of(l, classes[j])) return l;
    }
  }
  const char pairs[][2] = {{'[', ']'}, {'{', '}'}, {'(', ')'}};
  for (const auto& p : pairs)
    if ((l == p[0] && r == p[1]) || (l == p[1] && r == p[0])) return '|';
  return '\0';
}

}  // namespace

std::optional<std::string> render(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<const Glyph*> glyphs;
  for (char c : text) {
    const Glyph* g = find_glyph(c);
    if (!g) return std::nullopt;
    glyphs.push_back(g);
  }

  std::array<std::string, kHeight> out;
  std::size_t prev_width = 0;
  std::size_t cur_width = 0;
  for (const Glyph* g : glyphs) {
    prev_width = cur_width;
    cur_width = g->rows[0].size();
    const std::size_t len = out[0].size();

    // How far the glyph slides into the line: the least, over the rows, of
    // the blank gap between the line's last mark and the glyph's first one,
    // plus one where those two marks smush.
    std::size_t amount = cur_width;
    for (std::size_t row = 0; row < kHeight; ++row) {
      const std::string& line = out[row];
      const std::string_view glyph = g->rows[row];
      std::size_t lb = line.size();
      char l = '\0';
      while (true) {
        l = lb < line.size() ? line[lb] : '\0';
        if (lb > 0 && (l == '\0' || l == ' ')) --lb;
        else break;
      }
      std::size_t gb = 0;
      char r = '\0';
      while (true) {
        r = gb < glyph.size() ? glyph[gb] : '\0';
        if (r == ' ') ++gb;
        else break;
      }
      long gap = static_cast<long>(gb + len) - 1 - static_cast<long>(lb);
      if (l == '\0' || l == ' ') ++gap;
      else if (r != '\0' && smush(l, r, prev_width, cur_width) != '\0') ++gap;
      amount = std::min(amount, static_cast<std::size_t>(std::max(gap, 0L)));
    }

    for (std::size_t row = 0; row < kHeight; ++row) {
      std::string& line = out[row];
      const std::string_view glyph = g->rows[row];
      for (std::size_t k = 0; k < amount; ++k) {
        if (len + k < amount) continue;  // before the start of the line
        char& at = line[len - amount + k];
        at = smush(at, glyph[k], prev_width, cur_width);
      }
      line.append(glyph.substr(amount));
    }
  }

  std::string figure;
  for (std::size_t row = 0; row < kHeight; ++row) {
    if (row > 0) figure += '\n';
    for (char c : out[row]) figure += c == kHardBlank ? ' ' : c;
  }
  return figure;
}

}  // namespace qf::cli::figlet

#pragma once
// The decimal text of a double, shared by every JSON and YAML writer.
//
// The digits are the shortest that read back as the same double; the layout
// always shows that the number is a float, so that reading the text back
// gives a double again and not an integer: "80.0", "0.001", "1e300",
// "1.5e-7", "-0.0". Plain notation is used from 1e-5 up to 1e16, an
// exponent (no "+", no leading zeros) beyond.

#include <cstddef>
#include <string>

namespace qf {

// Room write_shortest_double needs at most.
inline constexpr std::size_t kDoubleTextMax = 32;

// Writes the text of a finite `v` at `out` (kDoubleTextMax bytes of room)
// and returns the end of what was written.
char* write_shortest_double(char* out, double v) noexcept;

std::string shortest_double_text(double v);

}  // namespace qf

#pragma once

// A value written as a double-quoted string literal that a page script can
// read back exactly.

#include <string>
#include <string_view>

namespace tovra {

// Backslash before '"' and '\'; \t \r \n \0 for those four; \u{hex} for every
// other control character, U+007F, characters that are not printable and
// combining marks; everything else as it is. Invalid UTF-8 comes out as
// U+FFFD.
std::string string_literal(std::string_view utf8);

} // namespace tovra

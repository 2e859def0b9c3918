#pragma once

// Small text helpers shared by subsystems.

#include <string>
#include <string_view>

namespace tovra {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space characters (line breaks and the no-break space
// included) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t c);

} // namespace tovra

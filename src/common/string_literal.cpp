/*
 * Turns UTF-8 bytes into a quoted literal one code point at a time. The main loop decodes at an
 * index that the decoder moves forward, then picks a short escape, a hex escape or the character
 * itself. The decoder moves by at least one byte even on bad input, so the loop ends.
 */
#include "common/string_literal.h"

#include "common/text.h"

#include <array>
#include <cstdint>

namespace tovra {

namespace {

// Both ends are inclusive.
struct Range {
    char32_t first;
    char32_t last;
};

// Combining marks of the blocks where they occur, and format and separator
// characters that would not show (or would break a script's line) if written
// as they are.
constexpr std::array<Range, 40> ESCAPED = {{
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},
    {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},
    {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},
    {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0900, 0x0903},   {0x093A, 0x094F},
    {0x0951, 0x0957}, {0x0962, 0x0963}, {0x180B, 0x180F},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},   {0x20D0, 0x20FF},   {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xD800, 0xDFFF}, {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D182}, {0xE0000, 0xE0FFF},
}};

// The table starts at U+0080, so the ASCII controls are tested apart.
bool needs_escape(char32_t c) {
    if (c < 0x20 || c == 0x7F)
        return true;
    for (const Range& range : ESCAPED) {
        if (c >= range.first && c <= range.last)
            return true;
    }
    return false;
}

// Decodes one UTF-8 sequence at `i`, advancing it; U+FFFD for a bad one.
char32_t decode(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t lead = byte(i);
    // The count of leading one bits gives the length; 0 marks a stray continuation byte or an
    // impossible lead.
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    // Checking the length here keeps the reads below inside the text. A bad sequence gives up just
    // one byte, so a cut-off E2 82 at the end yields two U+FFFD.
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The shifted mask strips the length bits from the lead: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point each length may carry, indexed by length. C0 80 decodes to 0, which is
    // below 0x80, so it is refused as overlong.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return c;
}

} // namespace

std::string string_literal(std::string_view utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < utf8.size();) {
        char32_t c = decode(utf8, i);
        // Each continue goes on with the for loop, which keeps these characters away from the
        // general escape test below.
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case 0:
            out += "\\0";
            continue;
        default:
            break;
        }
        if (needs_escape(c)) {
            out += "\\u{";
            bool started = false;
            for (int shift = 20; shift >= 0; shift -= 4) {
                unsigned digit = (c >> shift) & 0xF;
                if (digit != 0 || started || shift == 0) {
                    out.push_back(hex[digit]);
                    started = true;
                }
            }
            out.push_back('}');
        } else {
            append_utf8(out, c);
        }
    }
    out.push_back('"');
    return out;
}

} // namespace tovra

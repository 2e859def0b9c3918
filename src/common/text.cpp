#include "common/text.h"

#include <bit>
#include <cstdint>
#include <cstring>

// The UTF-8 check skips ASCII sixteen bytes at a time with SSE2, which every
// x86-64 processor has; elsewhere, or with TOVRA_PORTABLE_SCAN defined, a
// word at a time.
#if defined(__SSE2__) && !defined(TOVRA_PORTABLE_SCAN)
#define TOVRA_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace tovra {

namespace {

// The index of the first byte at or after `i` whose high bit is set (the
// first that is not ASCII), or `n`.
size_t skip_ascii(const unsigned char* p, size_t i, size_t n) {
#ifdef TOVRA_SCAN_SSE2
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (const unsigned high = unsigned(_mm_movemask_epi8(bytes)); high != 0)
            return i + size_t(std::countr_zero(high));
    }
#else
    constexpr uint64_t kHighBits = 0x8080808080808080u;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (const uint64_t high = word & kHighBits; high != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + size_t(std::countr_zero(high)) / 8;
            break;
        }
    }
#endif
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

// Decodes the code point at `i` (valid UTF-8 assumed) and its length.
char32_t decode_at(std::string_view s, size_t i, size_t& length) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t lead = b(i);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if ((lead >> 5) == 0x6 && i + 1 < s.size()) {
        length = 2;
        return (char32_t(lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if ((lead >> 4) == 0xE && i + 2 < s.size()) {
        length = 3;
        return (char32_t(lead & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    length = 1;
    return 0xFFFD;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The start of the code point that ends just before `end`.
size_t previous_start(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80 && end - i < 4)
        --i;
    return i;
}

} // namespace

// Well-formed UTF-8 as Unicode's table 3-7 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF. Runs of ASCII are
// skipped a word or sixteen bytes at a time.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = skip_ascii(p, 0, n); i < n; i = skip_ascii(p, i, n)) {
        const unsigned char lead = p[i];
        auto continuation = [&](size_t k) { return (p[i + k] & 0xC0) == 0x80; };
        if (lead < 0xC2) {
            // A continuation byte without a lead, or an overlong two-byte form.
            return false;
        } else if (lead < 0xE0) {
            if (i + 1 >= n || !continuation(1))
                return false;
            i += 2;
        } else if (lead < 0xF0) {
            if (i + 2 >= n)
                return false;
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (p[i + 1] < low || p[i + 1] > high || !continuation(2))
                return false;
            i += 3;
        } else if (lead < 0xF5) {
            if (i + 3 >= n)
                return false;
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (p[i + 1] < low || p[i + 1] > high || !continuation(2) || !continuation(3))
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length;
        if (!is_white_space(decode_at(text, begin, length)))
            break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = previous_start(text, end);
        size_t length;
        if (!is_white_space(decode_at(text, start, length)) || start + length != end)
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace tovra

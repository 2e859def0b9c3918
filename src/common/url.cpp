#include "common/url.h"

#include "common/text.h"

#include <array>
#include <cstddef>
#include <idn2.h>
#include <utility>

namespace tovra::url {

namespace {

// ---------------------------------------------------------------------------
// Code points and UTF-8

// The parser works on code points; this one stands for "past the end".
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alphanumeric(char32_t c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}
char32_t to_ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
}
unsigned hex_value(char32_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// UTF-8 decode as the WHATWG Encoding Standard does it: each maximal invalid
// subsequence becomes one U+FFFD, and a byte order mark is kept. With
// `fail_on_error` an invalid sequence makes the whole decode fail instead.
std::optional<std::u32string> decode_utf8(std::string_view bytes, bool fail_on_error = false) {
    std::u32string out;
    out.reserve(bytes.size());
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (byte <= 0x7F) {
                out.push_back(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0)
                    lower = 0xA0;
                if (byte == 0xED)
                    upper = 0x9F;
                needed = 2;
                code_point = byte & 0xF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0)
                    lower = 0x90;
                if (byte == 0xF4)
                    upper = 0x8F;
                needed = 3;
                code_point = byte & 0x7;
            } else {
                if (fail_on_error)
                    return std::nullopt;
                out.push_back(kReplacement);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The sequence broke off: it becomes one U+FFFD and this byte
            // starts afresh.
            if (fail_on_error)
                return std::nullopt;
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out.push_back(kReplacement);
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++seen == needed) {
            out.push_back(code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) {
        if (fail_on_error)
            return std::nullopt;
        out.push_back(kReplacement);
    }
    return out;
}

// Bytes to a valid UTF-8 string, with U+FFFD for what does not decode.
std::string utf8_sanitize(std::string_view bytes) {
    const std::u32string code_points = *decode_utf8(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (char32_t c : code_points)
        append_utf8(out, c);
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Percent-encoding

// https://url.spec.whatwg.org/#percent-encoded-bytes
// Each set is the one before it plus a few more ASCII code points, except
// that the fragment set branches off the C0 control set on its own. Bytes
// outside printable ASCII are in every set.
using AsciiSet = std::array<bool, 128>;

constexpr AsciiSet with(AsciiSet set, std::string_view extra) {
    for (char c : extra)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr AsciiSet c0_control_set() {
    AsciiSet set{};
    for (unsigned i = 0; i < 0x20; ++i)
        set[i] = true;
    set[0x7F] = true;
    return set;
}

constexpr AsciiSet kC0ControlSet = c0_control_set();
constexpr AsciiSet kFragmentSet = with(kC0ControlSet, " \"<>`");
constexpr AsciiSet kQuerySet = with(kC0ControlSet, " \"#<>");
constexpr AsciiSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr AsciiSet kPathSet = with(kQuerySet, "?^`{}");
constexpr AsciiSet kUserinfoSet = with(kPathSet, "/:;=@[\\]|");
constexpr AsciiSet kComponentSet = with(kUserinfoSet, "$%&+,");
constexpr AsciiSet kFormSet = with(kComponentSet, "!'()~");

const AsciiSet& ascii_set(EncodeSet set) {
    switch (set) {
    case EncodeSet::C0Control:
        return kC0ControlSet;
    case EncodeSet::Fragment:
        return kFragmentSet;
    case EncodeSet::Query:
        return kQuerySet;
    case EncodeSet::SpecialQuery:
        return kSpecialQuerySet;
    case EncodeSet::Path:
        return kPathSet;
    case EncodeSet::Userinfo:
        return kUserinfoSet;
    case EncodeSet::Component:
        return kComponentSet;
    case EncodeSet::FormUrlencoded:
        return kFormSet;
    }
    return kC0ControlSet;
}

// https://url.spec.whatwg.org/#percent-encode
void append_percent_encoded_byte(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
}

// Appends already-UTF-8 bytes, percent-encoding those in `set`. Since every
// set holds all code points above U+007E, each byte of a multi-byte sequence
// is encoded, which is what encoding the code point's UTF-8 form amounts to.
void append_encoded_bytes(std::string& out, std::string_view bytes, const AsciiSet& set) {
    for (char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x80 || set[byte])
            append_percent_encoded_byte(out, byte);
        else
            out.push_back(ch);
    }
}

// https://url.spec.whatwg.org/#utf-8-percent-encode (for one code point)
void append_encoded(std::string& out, char32_t c, const AsciiSet& set) {
    if (c < 0x80) {
        const auto byte = static_cast<unsigned char>(c);
        if (set[byte])
            append_percent_encoded_byte(out, byte);
        else
            out.push_back(static_cast<char>(byte));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (char b : bytes)
        append_percent_encoded_byte(out, static_cast<unsigned char>(b));
}

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode_bytes(std::string_view input) {
    std::string output;
    output.reserve(input.size());
    // 1. For each byte: a '%' followed by two hex digits becomes the byte
    //    they spell, anything else is copied.
    for (size_t i = 0; i < input.size(); ++i) {
        const char byte = input[i];
        if (byte == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            output.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            output.push_back(byte);
        }
    }
    // 2. Return the bytes.
    return output;
}

// ---------------------------------------------------------------------------
// Schemes

// https://url.spec.whatwg.org/#special-scheme
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// https://url.spec.whatwg.org/#default-port
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Hosts

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(uint32_t address) {
    // 1.-2. Start from the empty string and the whole number.
    std::string output;
    uint32_t n = address;
    // 3. Prepend each byte, lowest first, with dots in between.
    for (int i = 1; i <= 4; ++i) {
        output.insert(0, std::to_string(n % 256));
        if (i != 4)
            output.insert(0, ".");
        n /= 256;
    }
    // 4. Return it.
    return output;
}

using Ipv6Address = std::array<uint16_t, 8>;

// Part of https://url.spec.whatwg.org/#concept-ipv6-serializer: the first
// longest run of two or more zero groups, or -1.
int ipv6_compressed_index(const Ipv6Address& address) {
    // 1.-4. Nothing found yet; a run must beat a length of 1.
    int longest_index = -1;
    int longest_size = 1;
    int found_index = -1;
    int found_size = 0;
    // 5. Walk the groups, closing a run at each non-zero one.
    for (int i = 0; i < 8; ++i) {
        if (address[static_cast<size_t>(i)] != 0) {
            if (found_size > longest_size) {
                longest_index = found_index;
                longest_size = found_size;
            }
            found_index = -1;
            found_size = 0;
        } else {
            if (found_index == -1)
                found_index = i;
            ++found_size;
        }
    }
    // 6. A run reaching the end counts too.
    if (found_size > longest_size)
        return found_index;
    // 7. Return the longest.
    return longest_index;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const Ipv6Address& address) {
    static constexpr char kHex[] = "0123456789abcdef";
    // 1. Let output be the empty string.
    std::string output;
    // 2. Find where to write "::".
    const int compress = ipv6_compressed_index(address);
    // 3. Let ignore0 be false.
    bool ignore0 = false;
    // 4. For each group:
    for (int i = 0; i < 8; ++i) {
        const uint16_t group = address[static_cast<size_t>(i)];
        // 4.1-4.2. Skip the zeros of the compressed run.
        if (ignore0 && group == 0)
            continue;
        ignore0 = false;
        // 4.3. Write the compression itself.
        if (compress == i) {
            output += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // 4.4. The group in the shortest lower-case hexadecimal form.
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (group >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                output.push_back(kHex[digit]);
                started = true;
            }
        }
        // 4.5. A separator unless this is the last group.
        if (i != 7)
            output.push_back(':');
    }
    // 5. Return output.
    return output;
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
// `input` is the text between the brackets, as UTF-8; any byte that is not
// ASCII fails as an invalid code point would.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    // 1.-3. All zeros, at group 0, with no compression seen.
    Ipv6Address address{};
    int group_index = 0;
    int compress = -1;
    // 4. Let pointer point at the start.
    size_t pointer = 0;
    auto at = [&](size_t i) -> char32_t {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
    };
    // 5. A leading ':' must be the start of "::".
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return std::nullopt;
        pointer += 2;
        ++group_index;
        compress = group_index;
    }
    // 6. While c is not the EOF code point:
    while (at(pointer) != kEof) {
        // 6.1. There are only eight groups.
        if (group_index == 8)
            return std::nullopt;
        // 6.2. A second ':' in a row marks the compression, once.
        if (at(pointer) == ':') {
            if (compress != -1)
                return std::nullopt;
            ++pointer;
            ++group_index;
            compress = group_index;
            continue;
        }
        // 6.3.-6.4. Read up to four hex digits.
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        // 6.5. A '.' means the digits were the start of a dotted IPv4 tail.
        if (at(pointer) == '.') {
            // 6.5.1. The tail cannot start with the '.'.
            if (length == 0)
                return std::nullopt;
            // 6.5.2. Go back to the start of the tail.
            pointer -= length;
            // 6.5.3. The tail takes two groups.
            if (group_index > 6)
                return std::nullopt;
            // 6.5.4. Let numbersSeen be 0.
            int numbers_seen = 0;
            // 6.5.5. Read the four decimal numbers.
            while (at(pointer) != kEof) {
                // 6.5.5.1. No number read yet.
                int ipv4_number = -1;
                // 6.5.5.2. Numbers after the first need a '.' before them.
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                // 6.5.5.3. Each number needs at least one digit.
                if (!is_ascii_digit(at(pointer)))
                    return std::nullopt;
                // 6.5.5.4. Decimal, no leading zeros, at most 255.
                while (is_ascii_digit(at(pointer))) {
                    const int number = static_cast<int>(at(pointer) - '0');
                    if (ipv4_number == -1)
                        ipv4_number = number;
                    else if (ipv4_number == 0)
                        return std::nullopt;
                    else
                        ipv4_number = ipv4_number * 10 + number;
                    if (ipv4_number > 255)
                        return std::nullopt;
                    ++pointer;
                }
                // 6.5.5.5. Shift it into the current group.
                auto& group = address[static_cast<size_t>(group_index)];
                group = static_cast<uint16_t>(group * 0x100 + ipv4_number);
                // 6.5.5.6.-6.5.5.7. Every second number completes a group.
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++group_index;
            }
            // 6.5.6. All four numbers are needed.
            if (numbers_seen != 4)
                return std::nullopt;
            // 6.5.7. Break.
            break;
        }
        // 6.6. A ':' after a group must be followed by something.
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == kEof)
                return std::nullopt;
        } else if (at(pointer) != kEof) {
            // 6.7. Anything else is invalid.
            return std::nullopt;
        }
        // 6.8.-6.10. Store the group and move on.
        address[static_cast<size_t>(group_index)] = static_cast<uint16_t>(value);
        ++group_index;
    }
    // 7. Move the groups after the compression to the end.
    if (compress != -1) {
        int swaps = group_index - compress;
        group_index = 7;
        while (group_index != 0 && swaps > 0) {
            std::swap(address[static_cast<size_t>(group_index)],
                      address[static_cast<size_t>(compress + swaps - 1)]);
            --group_index;
            --swaps;
        }
    } else if (group_index != 8) {
        // 8. Without compression all eight groups must be there.
        return std::nullopt;
    }
    // 9. Return address.
    return address;
}

// https://url.spec.whatwg.org/#ipv4-number-parser
// Returns the number, or nullopt for failure. Numbers beyond 2^32 are capped
// there: they fail later no matter how large they are.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    // 1. The empty string is not a number.
    if (input.empty())
        return std::nullopt;
    // 2.-5. Pick the radix from a "0x" or "0" prefix.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 6. "0x" and "0" alone are zero.
    if (input.empty())
        return 0;
    // 7. Every code point must be a digit of the radix.
    for (char c : input) {
        const bool ok = radix == 16   ? is_ascii_hex_digit(c)
                        : radix == 10 ? is_ascii_digit(c)
                                      : (c >= '0' && c <= '7');
        if (!ok)
            return std::nullopt;
    }
    // 8. The value, capped.
    constexpr uint64_t kCap = uint64_t{1} << 33;
    uint64_t output = 0;
    for (char c : input) {
        output = output * radix + hex_value(c);
        if (output > kCap)
            output = kCap;
    }
    // 9. Return it.
    return output;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
    // 1.-3. Split on '.', ignoring one trailing empty label.
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    // 4. Let last be the last label.
    const std::string_view last = parts.back();
    // 5. All decimal digits.
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_ascii_digit(c);
        if (digits)
            return true;
    }
    // 6. Or an IPv4 number in any radix ("0x..." in practice).
    // 7. Otherwise not.
    return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<uint32_t> parse_ipv4(std::string_view input) {
    // 1. Split on '.'.
    std::vector<std::string_view> parts = split_on_dots(input);
    // 2. A trailing dot is allowed.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // 3.-4. At most four parts.
    if (parts.size() > 4)
        return std::nullopt;
    // 5.-6. Each part must be a number.
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // 7.-8. All but the last must fit in a byte.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // 9. The last fills the remaining bytes.
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size()))))
        return std::nullopt;
    // 10.-13. Combine them, the first number being the highest byte.
    uint64_t ipv4 = numbers.back();
    for (size_t counter = 0; counter + 1 < numbers.size(); ++counter)
        ipv4 += numbers[counter] << (8 * (3 - counter));
    // 14. Return it.
    return static_cast<uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<std::string> parse_opaque_host(std::string_view input) {
    // 1. Forbidden host code points fail.
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    // 2.-3. Code points that are not URL units are only validation errors.
    // 4. Percent-encode the rest with the C0 control set.
    std::string output;
    append_encoded_bytes(output, input, kC0ControlSet);
    return output;
}

// UTS #46 ToASCII as the domain parser asks for it: non-transitional, with
// the bidi and joiner checks, without the STD3 rules. libidn2 does the
// mapping, the normalisation and the Punycode; the caller checks the result
// for forbidden code points.
std::optional<std::string> unicode_to_ascii(const std::string& domain) {
    uint8_t* output = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &output,
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        idn2_free(output);
        return std::nullopt;
    }
    std::string result(reinterpret_cast<const char*>(output));
    idn2_free(output);
    return result;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii (beStrict false)
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // 1.-4. The strict run only decides validation errors, which we do not
    //       report.
    std::string result;
    if (is_ascii(domain)) {
        // 5. An ASCII domain is only lower-cased, whatever ToASCII would make
        //    of it; browsers have always accepted such hosts.
        result.reserve(domain.size());
        for (char c : domain)
            result.push_back(to_ascii_lower(c));
    } else {
        // 6. Everything else goes through ToASCII. A NUL would come out of it
        //    unchanged and fail below, so it fails right away, before it can
        //    cut libidn2's C string short. (Other ASCII cannot be judged this
        //    early: "<" followed by U+0338 composes to U+226E.)
        if (domain.find('\0') != std::string::npos)
            return std::nullopt;
        auto ascii = unicode_to_ascii(domain);
        if (!ascii)
            return std::nullopt;
        result = std::move(*ascii);
    }
    // 7. The empty string is no domain.
    if (result.empty())
        return std::nullopt;
    // 8. Nor is anything with a forbidden domain code point.
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    // 9. Return result.
    return result;
}

// https://url.spec.whatwg.org/#concept-host-parser
// Takes the host as UTF-8 and returns its serialisation.
std::optional<std::string> parse_host_string(std::string_view input, bool is_opaque) {
    // 1. A bracketed host is an IPv6 address.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    // 2. Hosts of non-special URLs are opaque.
    if (is_opaque)
        return parse_opaque_host(input);
    // 3.-5. Percent-decode and read the result as UTF-8; bytes that do not
    //       decode would become U+FFFD, which the domain parser refuses, so
    //       they fail here.
    const std::string decoded = percent_decode_bytes(input);
    if (!decode_utf8(decoded, true))
        return std::nullopt;
    // 6.-7. To ASCII.
    auto ascii_domain = domain_to_ascii(decoded);
    if (!ascii_domain)
        return std::nullopt;
    // 8. Something that ends in a number must be an IPv4 address.
    if (ends_in_a_number(*ascii_domain)) {
        auto address = parse_ipv4(*ascii_domain);
        if (!address)
            return std::nullopt;
        return serialize_ipv4(*address);
    }
    // 9. Otherwise it is a domain.
    return ascii_domain;
}

// ---------------------------------------------------------------------------
// Paths

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(const std::u32string& input, std::ptrdiff_t from) {
    const auto start = static_cast<size_t>(from);
    const size_t length = input.size() - start;
    // Two code points that are a drive letter, followed by nothing or by one
    // of "/\?#".
    if (length < 2 || !is_ascii_alpha(input[start]) ||
        (input[start + 1] != ':' && input[start + 1] != '|'))
        return false;
    if (length == 2)
        return true;
    const char32_t third = input[start + 2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i]))
            return false;
    }
    return true;
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ascii_case_insensitive(s, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ascii_case_insensitive(s, ".%2e") ||
           equals_ascii_case_insensitive(s, "%2e.") || equals_ascii_case_insensitive(s, "%2e%2e");
}

} // namespace

// ---------------------------------------------------------------------------
// The URL parser

// https://url.spec.whatwg.org/#concept-basic-url-parser
// Without the encoding, url and state override arguments: this parser only
// makes new URLs from UTF-8 text.
class Parser {
  public:
    Parser(std::string_view input, const Url* base) : m_base(base) {
        // 1. Trim leading and trailing C0 controls and spaces.
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
            input.remove_prefix(1);
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
            input.remove_suffix(1);
        // 2.-3. Remove every tab and newline.
        std::string cleaned;
        cleaned.reserve(input.size());
        for (char c : input) {
            if (c != '\t' && c != '\n' && c != '\r')
                cleaned.push_back(c);
        }
        // The input is a string of scalar values: bytes that are not UTF-8
        // read as U+FFFD.
        m_input = *decode_utf8(cleaned);
    }

    Result<Url> run();

  private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    char32_t at(std::ptrdiff_t i) const {
        return (i >= 0 && static_cast<size_t>(i) < m_input.size()) ? m_input[static_cast<size_t>(i)]
                                                                   : kEof;
    }
    bool remaining_starts_with(char32_t c) const { return at(m_pointer + 1) == c; }
    bool special() const { return is_special_scheme(m_url.m_scheme); }

    // https://url.spec.whatwg.org/#shorten-a-urls-path
    void shorten_path() {
        // 1.-2. The path is a list here.
        auto& path = m_url.m_path;
        // 3. A file URL keeps its drive letter.
        if (m_url.m_scheme == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0]))
            return;
        // 4. Remove the last segment, if any.
        if (!path.empty())
            path.pop_back();
    }

    static Error failure(std::string_view why) {
        return make_error("invalid URL: " + std::string(why));
    }

    std::u32string m_input;
    const Url* m_base;
    Url m_url;
    std::ptrdiff_t m_pointer = 0;
    std::string m_buffer;
};

Result<Url> Parser::run() {
    // 4. Start in the scheme start state.
    State state = State::SchemeStart;
    // 6.-7. The buffer and the flags.
    m_buffer.clear();
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const Url* base = m_base;
    Url& url = m_url;

    // 8.-9. Run the state machine over every code point and then once more
    //       for the end of the input.
    for (m_pointer = 0;; ++m_pointer) {
        const char32_t c = at(m_pointer);
        switch (state) {
        case State::SchemeStart:
            // 1. A scheme starts with a letter.
            if (is_ascii_alpha(c)) {
                m_buffer.push_back(static_cast<char>(to_ascii_lower(c)));
                state = State::Scheme;
            } else {
                // 2. Otherwise there is no scheme.
                state = State::NoScheme;
                --m_pointer;
            }
            break;

        case State::Scheme:
            // 1. Collect the scheme.
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                m_buffer.push_back(static_cast<char>(to_ascii_lower(c)));
            } else if (c == ':') {
                // 2. The scheme is complete.
                url.m_scheme = m_buffer;
                m_buffer.clear();
                if (url.m_scheme == "file") {
                    state = State::File;
                } else if (special() && base && base->m_scheme == url.m_scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++m_pointer;
                } else {
                    url.m_opaque_path = true;
                    url.m_opaque.clear();
                    state = State::OpaquePath;
                }
            } else {
                // 3. It was not a scheme after all: start over without one.
                m_buffer.clear();
                state = State::NoScheme;
                m_pointer = -1;
            }
            break;

        case State::NoScheme:
            // 1. A relative URL needs a base, and one that is not opaque
            //    unless all that is given is a fragment.
            if (!base || (base->m_opaque_path && c != '#'))
                return failure("relative URL without a base");
            if (base->m_opaque_path && c == '#') {
                // 2. A fragment for an opaque base.
                url.m_scheme = base->m_scheme;
                url.m_opaque_path = true;
                url.m_opaque = base->m_opaque;
                url.m_query = base->m_query;
                url.m_fragment = std::string();
                state = State::Fragment;
            } else if (base->m_scheme != "file") {
                // 3. Relative to a non-file base.
                state = State::Relative;
                --m_pointer;
            } else {
                // 4. Relative to a file base.
                state = State::File;
                --m_pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            // 1. "//" starts an authority.
            if (c == '/' && remaining_starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                // 2. Otherwise it is relative to the base.
                state = State::Relative;
                --m_pointer;
            }
            break;

        case State::PathOrAuthority:
            // 1.-2. A second '/' starts an authority, else it is a path.
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::Relative:
            // 1.-2. Take the base's scheme.
            url.m_scheme = base->m_scheme;
            // 3.-4. A slash (or a backslash for special URLs).
            if (c == '/' || (special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                // 5.1. Start from a copy of the base without its fragment.
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                if (c == '?') {
                    // 5.2. A new query.
                    url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    // 5.3. A new fragment.
                    url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // 5.4. A path relative to the base's directory.
                    url.m_query.reset();
                    shorten_path();
                    state = State::Path;
                    --m_pointer;
                }
            }
            break;

        case State::RelativeSlash:
            if (special() && (c == '/' || c == '\\')) {
                // 1. "//" on a special URL starts an authority.
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                // 2. As it does on others.
                state = State::Authority;
            } else {
                // 3. Otherwise an absolute path on the base's host.
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            // 1.-2. Skip "//" if present; its absence is only an error.
            if (c == '/' && remaining_starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --m_pointer;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            // 1.-2. Skip any further slashes.
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --m_pointer;
            }
            break;

        case State::Authority:
            if (c == '@') {
                // 1. What came before the '@' is the user information. A
                //    further '@' belongs to it.
                if (at_sign_seen)
                    m_buffer.insert(0, "%40");
                at_sign_seen = true;
                // 1.4. The first ':' separates username and password.
                for (char byte : m_buffer) {
                    if (byte == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    std::string& target = password_token_seen ? url.m_password : url.m_username;
                    append_encoded_bytes(target, std::string_view(&byte, 1), kUserinfoSet);
                }
                // 1.5. Set buffer to the empty string.
                m_buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // 2. The authority ends: go back and read it as a host.
                if (at_sign_seen && m_buffer.empty())
                    return failure("credentials without a host");
                std::ptrdiff_t length = 0;
                for (char byte : m_buffer) {
                    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
                        ++length;
                }
                m_pointer -= length + 1;
                m_buffer.clear();
                state = State::Host;
            } else {
                // 3. Collect.
                append_utf8(m_buffer, c);
            }
            break;

        case State::Host:
            // 1. (Only with a state override.)
            if (c == ':' && !inside_brackets) {
                // 2. A ':' outside brackets ends the host and starts the port.
                if (m_buffer.empty())
                    return failure("port without a host");
                auto host = parse_host_string(m_buffer, !special());
                if (!host)
                    return failure("invalid host");
                url.m_host = std::move(*host);
                m_buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // 3. The end of the host.
                --m_pointer;
                if (special() && m_buffer.empty())
                    return failure("missing host");
                auto host = parse_host_string(m_buffer, !special());
                if (!host)
                    return failure("invalid host");
                url.m_host = std::move(*host);
                m_buffer.clear();
                state = State::PathStart;
            } else {
                // 4. Collect, keeping track of IPv6 brackets.
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                append_utf8(m_buffer, c);
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                // 1. Collect digits.
                m_buffer.push_back(static_cast<char>(c));
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // 2. The end of the port.
                if (!m_buffer.empty()) {
                    uint32_t port = 0;
                    for (char digit : m_buffer) {
                        port = port * 10 + static_cast<uint32_t>(digit - '0');
                        if (port > 65535)
                            return failure("port out of range");
                    }
                    // The default port is left out.
                    if (default_port(url.m_scheme) == port)
                        url.m_port.reset();
                    else
                        url.m_port = static_cast<uint16_t>(port);
                    m_buffer.clear();
                }
                state = State::PathStart;
                --m_pointer;
            } else {
                // 3. Anything else is not a port.
                return failure("invalid port");
            }
            break;

        case State::File:
            // 1.-2. A file URL with an empty host so far.
            url.m_scheme = "file";
            url.m_host = std::string();
            if (c == '/' || c == '\\') {
                // 3. A slash.
                state = State::FileSlash;
            } else if (base && base->m_scheme == "file") {
                // 4. Relative to a file base.
                url.m_host = base->m_host;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.m_query.reset();
                    // A drive letter replaces the base's path instead of
                    // being added to it.
                    if (!starts_with_windows_drive_letter(m_input, m_pointer))
                        shorten_path();
                    else
                        url.m_path.clear();
                    state = State::Path;
                    --m_pointer;
                }
            } else {
                // 5. A path.
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                // 1. A second slash starts the host.
                state = State::FileHost;
            } else {
                // 2. An absolute path, on the base's host and drive.
                if (base && base->m_scheme == "file") {
                    url.m_host = base->m_host;
                    if (!starts_with_windows_drive_letter(m_input, m_pointer) &&
                        !base->m_path.empty() &&
                        is_normalized_windows_drive_letter(base->m_path[0]))
                        url.m_path.push_back(base->m_path[0]);
                }
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                // 1. The end of the host.
                --m_pointer;
                if (is_windows_drive_letter(m_buffer)) {
                    // 1.1. "file://c:/" is a drive letter, not a host; the
                    //      buffer goes on to become the first segment.
                    state = State::Path;
                } else if (m_buffer.empty()) {
                    // 1.2. No host.
                    url.m_host = std::string();
                    state = State::PathStart;
                } else {
                    // 1.3. A host, where "localhost" means none.
                    auto host = parse_host_string(m_buffer, !special());
                    if (!host)
                        return failure("invalid host");
                    if (*host == "localhost")
                        host->clear();
                    url.m_host = std::move(*host);
                    m_buffer.clear();
                    state = State::PathStart;
                }
            } else {
                // 2. Collect.
                append_utf8(m_buffer, c);
            }
            break;

        case State::PathStart:
            if (special()) {
                // 1. Special URLs always have a path.
                state = State::Path;
                if (c != '/' && c != '\\')
                    --m_pointer;
            } else if (c == '?') {
                // 2. A query right after the host.
                url.m_query = std::string();
                state = State::Query;
            } else if (c == '#') {
                // 3. A fragment right after the host.
                url.m_fragment = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                // 4. A path.
                state = State::Path;
                if (c != '/')
                    --m_pointer;
            }
            break;

        case State::Path:
            if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                // 1. A segment ends.
                const bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot_segment(m_buffer)) {
                    // 1.2. ".." removes the segment before it, and at the end
                    //      leaves a directory.
                    shorten_path();
                    if (!slash)
                        url.m_path.emplace_back();
                } else if (is_single_dot_segment(m_buffer) && !slash) {
                    // 1.3. "." at the end leaves a directory.
                    url.m_path.emplace_back();
                } else if (!is_single_dot_segment(m_buffer)) {
                    // 1.4. Any other segment is kept; a first segment that is
                    //      a drive letter in a file URL is normalised to "c:".
                    if (url.m_scheme == "file" && url.m_path.empty() &&
                        is_windows_drive_letter(m_buffer))
                        m_buffer[1] = ':';
                    url.m_path.push_back(m_buffer);
                }
                // 1.5. Set buffer to the empty string.
                m_buffer.clear();
                // 1.6.-1.7. Then a query or a fragment.
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::Query;
                }
                if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                // 2. Collect, percent-encoded.
                append_encoded(m_buffer, c, kPathSet);
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                // 1. A query.
                url.m_query = std::string();
                state = State::Query;
            } else if (c == '#') {
                // 2. A fragment.
                url.m_fragment = std::string();
                state = State::Fragment;
            } else if (c == ' ') {
                // 3. A space right before the query or fragment is encoded,
                //    so that the path cannot end in a space once those are
                //    removed.
                if (remaining_starts_with('?') || remaining_starts_with('#'))
                    url.m_opaque += "%20";
                else
                    url.m_opaque.push_back(' ');
            } else if (c != kEof) {
                // 4. Collect, encoding only controls and non-ASCII.
                append_encoded(url.m_opaque, c, kC0ControlSet);
            }
            break;

        case State::Query:
            // 1. Only UTF-8 is supported, so the encoding stays UTF-8.
            if (c == '#') {
                // 2. The query ends at a fragment.
                url.m_fragment = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                // 2.-3. Encoding into UTF-8 can be done a code point at a
                //       time, so nothing is buffered.
                append_encoded(*url.m_query, c, special() ? kSpecialQuerySet : kQuerySet);
            }
            break;

        case State::Fragment:
            // 1. Collect, percent-encoded.
            if (c != kEof)
                append_encoded(*url.m_fragment, c, kFragmentSet);
            break;
        }

        if (m_pointer >= static_cast<std::ptrdiff_t>(m_input.size()))
            break;
    }

    // 10. Return url.
    url.serialize();
    return std::move(url);
}

// ---------------------------------------------------------------------------
// Url

// https://url.spec.whatwg.org/#concept-url-serializer
void Url::serialize() {
    // 1. The scheme and ':'.
    std::string output = m_scheme + ":";
    if (m_host) {
        // 2. "//", the credentials, the host and the port.
        output += "//";
        if (!m_username.empty() || !m_password.empty()) {
            output += m_username;
            if (!m_password.empty())
                output += ":" + m_password;
            output += "@";
        }
        output += *m_host;
        if (m_port)
            output += ":" + std::to_string(*m_port);
    }
    // 3. Without a host, a path starting with an empty segment gets "/." so
    //    that it is not read back as a host.
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty())
        output += "/.";
    // 4. The path.
    output += pathname();
    // 5. The query.
    if (m_query)
        output += "?" + *m_query;
    // 6. The fragment.
    if (m_fragment)
        output += "#" + *m_fragment;
    // 7. Return output.
    m_href = std::move(output);
}

std::string Url::href_without_fragment() const {
    if (!m_fragment)
        return m_href;
    return m_href.substr(0, m_href.size() - m_fragment->size() - 1);
}

uint16_t Url::port_or_default() const {
    if (m_port)
        return *m_port;
    return default_port(m_scheme).value_or(0);
}

// https://url.spec.whatwg.org/#url-path-serializer
std::string Url::pathname() const {
    // 1. An opaque path is returned as it is.
    if (m_opaque_path)
        return m_opaque;
    // 2.-4. Otherwise "/" before each segment.
    std::string output;
    for (const auto& segment : m_path)
        output += "/" + segment;
    return output;
}

std::string Url::search() const {
    if (!m_query || m_query->empty())
        return std::string();
    return "?" + *m_query;
}

std::string Url::hash() const {
    if (!m_fragment || m_fragment->empty())
        return std::string();
    return "#" + *m_fragment;
}

bool Url::is_special() const {
    return is_special_scheme(m_scheme);
}

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
    if (m_scheme == "blob") {
        // "blob:" URLs have the origin of the URL in their path when that is
        // an http(s) URL. (A file URL in the path would give an opaque origin
        // either way.)
        auto inner = parse(pathname());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https"))
            return inner->origin();
        return Origin();
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
        m_scheme == "ftp")
        return Origin(m_scheme, m_host.value_or(std::string()), m_port);
    // file and everything else: a new opaque origin.
    return Origin();
}

Result<Url> Url::join(std::string_view relative) const {
    return parse(relative, this);
}

// ---------------------------------------------------------------------------
// Origin

Origin::Origin(std::string scheme, std::string host, std::optional<uint16_t> port)
    : m_opaque(false), m_scheme(std::move(scheme)), m_host(std::move(host)), m_port(port) {}

// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Origin::serialize() const {
    // 1. An opaque origin is "null".
    if (m_opaque)
        return "null";
    // 2.-5. scheme "://" host, and ":" port when there is one.
    std::string result = m_scheme + "://" + m_host;
    if (m_port)
        result += ":" + std::to_string(*m_port);
    return result;
}

// https://html.spec.whatwg.org/multipage/browsers.html#same-origin
bool Origin::operator==(const Origin& other) const {
    if (m_opaque || other.m_opaque)
        return false;
    return m_scheme == other.m_scheme && m_host == other.m_host && m_port == other.m_port;
}

// ---------------------------------------------------------------------------
// Free functions

Result<Url> parse(std::string_view input, const Url* base) {
    return Parser(input, base).run();
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    // The host parser takes scalar values; an empty host is only ever the
    // empty host of a non-special URL.
    const std::string host = utf8_sanitize(input);
    if (host.empty()) {
        if (is_opaque)
            return std::string();
        return make_error("invalid host: empty");
    }
    auto result = parse_host_string(host, is_opaque);
    if (!result)
        return make_error("invalid host");
    return std::move(*result);
}

bool same_origin(const Url& a, const Url& b) {
    return a.origin() == b.origin();
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode
std::string percent_encode(std::string_view input, EncodeSet set) {
    const AsciiSet& ascii = ascii_set(set);
    const std::u32string code_points = *decode_utf8(input);
    std::string output;
    output.reserve(input.size());
    for (char32_t c : code_points) {
        // The form set writes a space as '+'.
        if (set == EncodeSet::FormUrlencoded && c == ' ')
            output.push_back('+');
        else
            append_encoded(output, c, ascii);
    }
    return output;
}

std::string percent_decode(std::string_view input) {
    return percent_decode_bytes(input);
}

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    // 2. Let output be an empty list.
    std::vector<std::pair<std::string, std::string>> output;
    // 1. Split on '&'.
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('&', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view bytes = input.substr(start, end - start);
        start = end + 1;
        // 3.1. Empty sequences are skipped.
        if (bytes.empty())
            continue;
        // 3.2.-3.3. Name and value around the first '='.
        const size_t equals = bytes.find('=');
        std::string name(bytes.substr(0, equals));
        std::string value(equals == std::string_view::npos ? std::string_view()
                                                           : bytes.substr(equals + 1));
        // 3.4. '+' is a space.
        for (char& ch : name) {
            if (ch == '+')
                ch = ' ';
        }
        for (char& ch : value) {
            if (ch == '+')
                ch = ' ';
        }
        // 3.5.-3.6. Percent-decode, then decode as UTF-8 with U+FFFD for
        //           what is not.
        output.emplace_back(utf8_sanitize(percent_decode_bytes(name)),
                            utf8_sanitize(percent_decode_bytes(value)));
    }
    // 4. Return output.
    return output;
}

// https://url.spec.whatwg.org/#concept-urlencoded-serializer
std::string
serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string output;
    for (const auto& [name, value] : pairs) {
        if (!output.empty())
            output.push_back('&');
        output += percent_encode(name, EncodeSet::FormUrlencoded);
        output.push_back('=');
        output += percent_encode(value, EncodeSet::FormUrlencoded);
    }
    return output;
}

} // namespace tovra::url

/*
 * Gathers the requested bytes from getentropy chunk by chunk, then spells each as two hex digits;
 * a count of zero gives an empty string.
 */
#include "common/random.h"

#include "common/log.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace tovra {

std::string random_hex(size_t count) {
    // getentropy fills at most 256 bytes a call.
    constexpr size_t MAX_CALL = 256;
    std::vector<unsigned char> bytes(count);
    for (size_t done = 0; done < count;) {
        // For 600 bytes the chunks are 256, 256 and 88.
        size_t chunk = std::min(MAX_CALL, count - done);
        if (::getentropy(bytes.data() + done, chunk) != 0)
            fatal("no system randomness");
        done += chunk;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (unsigned char byte : bytes) {
        // The high half goes first, so 0x3A becomes "3a".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

} // namespace tovra

// Fuzzes the minisign readers: the input is read as a signature file, as
// the Base64 text the feed sends, and as a public-key file. Whatever parses
// is verified over a small message against a fixed key; none of it may
// crash, and a parsed signature's trusted comment is kept exactly.

#include "update/minisign.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// A real public key (the development build's test key), so that key ids can
// match.
constexpr std::string_view KEY_FILE = "untrusted comment: minisign public key 30CAD0CD25E86C9\n"
                                      "RWTJhl7SDK0MA68OKImPjG29jZAPXdyNJQIIiW7NBI7yZZ+LeGmV9FTS\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto key = tovra::update::parse_public_key_file(KEY_FILE);
    if (!key)
        std::abort();

    for (auto signature :
         {tovra::update::parse_signature_file(text), tovra::update::parse_signature(text)}) {
        if (!signature)
            continue;
        if (signature->trusted_comment.find('\n') != std::string::npos)
            std::abort();
        (void)tovra::update::signed_version(*signature);
        auto checked = tovra::update::verify_bytes(*key, *signature, "package bytes");
        if (checked.ok() && signature->key_id != key->key_id)
            std::abort();
    }
    (void)tovra::update::parse_public_key_file(text);
    (void)tovra::update::parse_public_key(text);
    return 0;
}

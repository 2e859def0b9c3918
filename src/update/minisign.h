#pragma once

// minisign public keys and signatures (https://jedisct1.github.io/minisign/)
// on libsodium: both the legacy algorithm ("Ed", Ed25519 over the bytes)
// and the pre-hashed one ("ED", Ed25519 over their BLAKE2b-512 hash).

#include "common/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::update {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<uint8_t, 64> signature{};
    std::string untrusted_comment;
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// The text of a public-key file: a comment line, then the key in Base64.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The Base64 encoding of that text, as the build configuration holds it.
Result<PublicKey> parse_public_key(std::string_view base64);

// The text of a signature file: untrusted comment, signature, trusted
// comment, global signature, one a line.
Result<Signature> parse_signature_file(std::string_view text);
// The Base64 encoding of that text, as the feed sends it.
Result<Signature> parse_signature(std::string_view base64);

// The version the trusted comment says the package was signed for: the
// first tab-separated part that begins with "version:", its leading "v"
// characters dropped.
std::optional<std::string> signed_version(const Signature& signature);

// Verifies the file against the key: the key id, the signature over the
// file's bytes and the global signature over the signature and the trusted
// comment. The pre-hashed form reads the file in small pieces; the legacy
// form needs all bytes at once and maps the file.
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::string& path);

// The same over a file already open for reading, from its first byte on; it
// is read through the descriptor only, so what was verified is what a later
// reader of the same descriptor gets.
Result<void> verify_open_file(const PublicKey& key, const Signature& signature, int fd);

// The same over bytes in memory.
Result<void> verify_bytes(const PublicKey& key, const Signature& signature, std::string_view bytes);

} // namespace tovra::update

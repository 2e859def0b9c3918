/*
 * Reads minisign public keys and signatures and checks a package against them with libsodium.
 * parse_public_key and parse_signature undo an outer Base64 layer and hand the text to the
 * matching file parser, which decodes the Base64 lines inside it. Verification then compares key
 * ids, checks the signature over the package or its hash, and last checks the global signature
 * over the trusted comment. What signed_version returns is therefore proven only once one of the
 * verify functions has succeeded for the same Signature.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovra::update {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// 65536 bytes for each read, so hashing a large package needs little memory.
constexpr size_t READ_PIECE = 1 << 16;

void init_sodium() {
    // Idempotent and safe from any thread; below zero only when the
    // library cannot work at all.
    if (sodium_init() < 0)
        std::abort();
}

// The buffer is an upper bound: 56 characters get 45 bytes of room, enough for the 42 of a public
// key. It is cut to the decoded length afterwards. `what` opens the error message.
Result<std::vector<uint8_t>> decode_base64(std::string_view text, std::string_view what) {
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    // No characters are set to be ignored. With an end pointer given, libsodium can stop at a
    // foreign character and still answer 0, so the end is compared too; without that, a trailing
    // line feed or other text would pass.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return make_error(std::string(what) + " is not valid Base64");
    out.resize(length);
    return out;
}

// Splits off the next line, without its line feed (and a carriage return
// before it).
std::string_view next_line(std::string_view& text) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // After the last line the text becomes empty, and further calls return empty lines. A file
    // that is cut short thus fails at the caller's prefix or length check.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Sole owner of a descriptor: copying is deleted so that it is not closed twice, and a negative
// value from a failed open is left alone.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// The id is a plain label, and a match proves nothing about the signature. Comparing it first
// gives a clearer error than a failed verification would.
Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
    if (key.key_id != signature.key_id)
        return make_error("the signature was made with another key (key id " +
                          key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                          ")");
    return {};
}

// The signed text is the 64 signature bytes followed directly by the trusted comment, without its
// prefix or line ending. This ties the comment to this one signature: a comment taken from another
// does not verify. The length is passed explicitly because the signature may contain zero bytes.
Result<void> check_global(const PublicKey& key, const Signature& signature) {
    std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()),
                            signature.signature.size());
    signed_text += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key.key.data()) != 0)
        return make_error("the trusted comment's signature does not verify");
    return {};
}

// The message is the package itself for a legacy signature and its 64-byte hash for a prehashed
// one; the caller picks.
Result<void> check_message(const PublicKey& key, const Signature& signature,
                           const unsigned char* message, size_t length) {
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) !=
        0)
        return make_error("the signature does not verify over the package");
    return {};
}

std::string system_error(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

} // namespace

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number.
    char text[17];
    // The last byte goes first: an id of 01 followed by seven zero bytes prints as
    // "0000000000000001". Each call writes two digits and a terminator that the next call
    // overwrites; the last terminator takes the 17th char.
    for (size_t i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
    return std::string(text, 16);
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
    std::string_view comment = next_line(text);
    if (comment.substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX)
        return make_error("the public key does not begin with \"untrusted comment: \"");
    std::string_view encoded = next_line(text);
    auto bytes = decode_base64(encoded, "the public key");
    if (!bytes)
        return bytes.error();
    // 42 is 2 bytes of algorithm, 8 of key id and 32 of key. The test must come before the
    // indexing and copying below, which rely on that length.
    if (bytes->size() != 42)
        return make_error("the public key is " + std::to_string(bytes->size()) +
                          " bytes long, not 42");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return make_error("the public key is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<PublicKey> parse_public_key(std::string_view base64) {
    auto file = decode_base64(base64, "the public key text");
    if (!file)
        return file.error();
    // The view points into `file`, which outlives the call; the returned key holds its own copy of
    // the bytes.
    return parse_public_key_file(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// Each next_line call consumes a line, so the calls must keep the order of the format: untrusted
// comment, signature, trusted comment, global signature. Neither signature covers the untrusted
// comment.
Result<Signature> parse_signature_file(std::string_view text) {
    Signature signature;
    std::string_view untrusted = next_line(text);
    if (untrusted.substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX)
        return make_error("the signature does not begin with \"untrusted comment: \"");
    signature.untrusted_comment = std::string(untrusted.substr(UNTRUSTED_PREFIX.size()));

    auto bytes = decode_base64(next_line(text), "the signature line");
    if (!bytes)
        return bytes.error();
    // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (bytes->size() != 74)
        return make_error("the signature line is " + std::to_string(bytes->size()) +
                          " bytes long, not 74");
    // The case of the second letter alone tells the forms apart: "Ed" signs the package's bytes,
    // "ED" their hash.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd')
        signature.algorithm = SignatureAlgorithm::Legacy;
    else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D')
        signature.algorithm = SignatureAlgorithm::Prehashed;
    else
        return make_error("the signature's algorithm is neither \"Ed\" nor \"ED\"");
    std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(signature.signature.data(), bytes->data() + 10, 64);

    std::string_view trusted = next_line(text);
    if (trusted.substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX)
        return make_error("the signature's third line does not begin with \"trusted comment: \"");
    // Kept exactly as read, because check_global verifies over these bytes; trimming or
    // reformatting them would make a good signature fail.
    signature.trusted_comment = std::string(trusted.substr(TRUSTED_PREFIX.size()));

    auto global = decode_base64(next_line(text), "the global signature");
    if (!global)
        return global.error();
    if (global->size() != 64)
        return make_error("the global signature is " + std::to_string(global->size()) +
                          " bytes long, not 64");
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

Result<Signature> parse_signature(std::string_view base64) {
    auto file = decode_base64(base64, "the signature text");
    if (!file)
        return file.error();
    return parse_signature_file(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// The trusted comment is read as parts separated by tabs, and the first that begins with
// "version:" wins: "timestamp:1\tversion:v1.2.0" gives "1.2.0". A bare "version:" gives an empty
// string, while no such part gives nullopt.
std::optional<std::string> signed_version(const Signature& signature) {
    std::string_view rest = signature.trusted_comment;
    while (true) {
        size_t tab = rest.find('\t');
        std::string_view part = rest.substr(0, tab);
        if (part.substr(0, 8) == "version:") {
            part.remove_prefix(8);
            while (!part.empty() && part.front() == 'v')
                part.remove_prefix(1);
            return std::string(part);
        }
        // Tested after the part was examined, so the last one, which has no tab behind it, is not
        // skipped.
        if (tab == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(tab + 1);
    }
}

Result<void> verify_bytes(const PublicKey& key, const Signature& signature,
                          std::string_view bytes) {
    init_sodium();
    if (auto same = check_key_id(key, signature); !same)
        return same;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        // An unkeyed BLAKE2b hash at its full 64 bytes, the same as verify_open_file computes
        // piece by piece.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, data, bytes.size(), nullptr, 0);
        if (auto valid = check_message(key, signature, hash, sizeof hash); !valid)
            return valid;
    } else if (auto valid = check_message(key, signature, data, bytes.size()); !valid) {
        return valid;
    }
    // Both algorithms end here: a valid package signature alone is not enough.
    return check_global(key, signature);
}

Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::string& path) {
    // Closed on return, after the check; O_CLOEXEC keeps it out of programs started meanwhile.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return make_error(system_error("cannot open the package", errno));
    return verify_open_file(key, signature, file.get());
}

// The caller keeps ownership of the descriptor, but its read position moves: a prehashed check
// that reads to the end leaves it there. Whoever reads the package afterwards must seek back
// first.
Result<void> verify_open_file(const PublicKey& key, const Signature& signature, int fd) {
    init_sodium();
    if (auto same = check_key_id(key, signature); !same)
        return same;
    // The signature covers the file from its first byte, wherever the descriptor stood. A pipe
    // cannot seek and fails here.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return make_error(system_error("cannot read the package", errno));

    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> piece(READ_PIECE);
        while (true) {
            ssize_t got = ::read(fd, piece.data(), piece.size());
            // A signal interrupted the read before it delivered anything, so repeating it loses no
            // bytes.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return make_error(system_error("cannot read the package", errno));
            if (got == 0)
                break;
            // Only the bytes just read are added, and the hash does not depend on how they are
            // split: 150000 bytes may arrive as 65536, 65536 and 18928.
            crypto_generichash_update(&state, piece.data(), static_cast<size_t>(got));
        }
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // The length must equal the one given to init, since BLAKE2b works the output length into
        // the hash.
        crypto_generichash_final(&state, hash, sizeof hash);
        if (auto valid = check_message(key, signature, hash, sizeof hash); !valid)
            return valid;
        return check_global(key, signature);
    }

    // Ed25519 itself hashes the whole message twice over, so the legacy
    // form needs every byte at once: the file is mapped, not copied.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return make_error(system_error("cannot read the package", errno));
    auto size = static_cast<size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message without a
    // mapping.
    if (size == 0) {
        if (auto valid = check_message(key, signature, nullptr, 0); !valid)
            return valid;
        return check_global(key, signature);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        return make_error(system_error("cannot map the package", errno));
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    // The result is held until the mapping is released, so that success and failure both unmap it.
    auto valid = check_message(key, signature, static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
    if (!valid)
        return valid;
    return check_global(key, signature);
}

} // namespace tovra::update

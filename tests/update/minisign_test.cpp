/*
 * Signs a scratch package with the minisign program and checks that the update code accepts the
 * result and refuses altered variants. The text of a signature file is Base64-encoded, parsed by
 * parse_signature and then checked by verify_file against a parsed public key; the fixture's
 * verify wraps that path for tests that need only the outcome. Where the reason for a refusal
 * matters, a fragment of its message is compared. Most tests here need minisign on the PATH, since
 * the helpers start it by name.
 */
#include "update/minisign.h"

#include "update_fixture.h"

#include <gtest/gtest.h>

namespace tovra::update::test {
namespace {

// Replaces one line (0-based) of a signature file's text.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // For a last line without a newline, end is npos and end - start is a huge count, which
        // substr cuts down to the rest of the text.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    // at() throws when the text has too few lines, so a bad index cannot pass as an unchanged
    // file.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// Gives each test its own folder, two key pairs and a package. Members are built in declaration
// order, so folder must stay first: the keys and the package path are made from it, and it is
// destroyed after them.
class MinisignTest : public ::testing::Test {
  protected:
    ScratchFolder folder;
    KeyPair key = make_key_pair(folder.path(), "release");
    KeyPair other = make_key_pair(folder.path(), "other");
    fs::path package = folder.path() / "package.tar.gz";

    void SetUp() override { write_file(package, std::string(200000, 'p') + "the end"); }

    // Records a failure and returns a default key instead of stopping, because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    PublicKey public_key(const KeyPair& pair) {
        auto parsed = parse_public_key(pair.public_base64());
        EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message);
        return parsed.ok() ? parsed.value() : PublicKey{};
    }

    // Takes the plain text of a signature file and encodes it, since parse_signature expects the
    // whole file as Base64. The error returned may come from parsing or from verifying; callers
    // that care look at the message.
    Result<void> verify(const std::string& signature_text, const KeyPair& pair) {
        auto signature = parse_signature(base64(signature_text));
        if (!signature)
            return signature.error();
        return verify_file(public_key(pair), *signature, package.string());
    }
};

TEST_F(MinisignTest, BothAlgorithmsOfTheRealToolVerify) {
    for (auto mode : {SignMode::Prehashed, SignMode::Legacy}) {
        SCOPED_TRACE(mode == SignMode::Prehashed ? "pre-hashed" : "legacy");
        std::string text = sign_file(key, package, "timestamp:1\tfile:package.tar.gz", mode);
        auto signature = parse_signature(base64(text));
        ASSERT_TRUE(signature.ok()) << signature.error().message;
        // The mode was given only to the signing tool, so the algorithm has to be read from the
        // signature itself.
        EXPECT_EQ(signature->algorithm, mode == SignMode::Prehashed ? SignatureAlgorithm::Prehashed
                                                                    : SignatureAlgorithm::Legacy);
        EXPECT_EQ(signature->trusted_comment, "timestamp:1\tfile:package.tar.gz");
        auto valid = verify_file(public_key(key), *signature, package.string());
        EXPECT_TRUE(valid.ok()) << valid.error().message;
        auto in_memory = verify_bytes(public_key(key), *signature, read_file(package));
        EXPECT_TRUE(in_memory.ok()) << in_memory.error().message;
    }
}

TEST_F(MinisignTest, RefusesAnotherKeyAChangedPackageAndAChangedTrustedComment) {
    for (auto mode : {SignMode::Prehashed, SignMode::Legacy}) {
        SCOPED_TRACE(mode == SignMode::Prehashed ? "pre-hashed" : "legacy");
        // The end of the loop body leaves a changed package behind. Without this rewrite the
        // second pass would sign "the enD", its later change would write the same bytes again, and
        // the corruption check would see a valid signature.
        write_file(package, std::string(200000, 'p') + "the end");
        std::string text = sign_file(key, package, "version:1.0.0", mode);
        // Both calls write the same .minisig file. The first text is still usable because
        // sign_file returns the content and not the path.
        std::string by_other = sign_file(other, package, "version:1.0.0", mode);

        auto wrong_key = verify(by_other, key);
        ASSERT_FALSE(wrong_key.ok());
        EXPECT_NE(wrong_key.error().message.find("another key"), std::string::npos)
            << wrong_key.error().message;

        // The other key's signature with this key's id: the id matches but
        // the signature does not verify.
        auto relabelled = parse_signature(base64(by_other));
        ASSERT_TRUE(relabelled.ok());
        relabelled->key_id = public_key(key).key_id;
        EXPECT_FALSE(verify_file(public_key(key), *relabelled, package.string()).ok());

        // Index 2 is the trusted comment. The new line keeps its prefix, so the file still has the
        // right shape and only the signed content differs.
        auto changed_comment = verify(with_line(text, 2, "trusted comment: version:9.9.9"), key);
        ASSERT_FALSE(changed_comment.ok());
        EXPECT_NE(changed_comment.error().message.find("trusted comment"), std::string::npos);

        // The untrusted comment is not signed: changing it changes nothing.
        EXPECT_TRUE(verify(with_line(text, 0, "untrusted comment: anything"), key).ok());

        // Same length, and only the last of the 200007 bytes differs, so a check that read just
        // part of the file would miss it.
        write_file(package, std::string(200000, 'p') + "the enD");
        auto corrupted = verify(text, key);
        ASSERT_FALSE(corrupted.ok());
        EXPECT_NE(corrupted.error().message.find("does not verify"), std::string::npos);
    }
}

TEST_F(MinisignTest, RefusesSignatureFilesOfTheWrongShape) {
    std::string text = sign_file(key, package, "version:1.0.0");
    // Cuts out the second line, which holds the Base64 signature, without its newline. Cases below
    // shorten it or swap its first two characters.
    std::string second_line = text.substr(text.find('\n') + 1);
    second_line = second_line.substr(0, second_line.find('\n'));
    // For "three lines", the search starts at size - 2 to skip the final newline, finds the one
    // before it and so drops the last line. For the unknown algorithm, two Base64 characters carry
    // 12 bits: minisign's ids Ed and ED begin with RW and RU, and RX keeps the E but gives a
    // second byte that is neither d nor D.
    const std::pair<const char*, std::string> cases[] = {
        {"not Base64 at all", "%%%"},
        {"three lines", base64(text.substr(0, text.rfind('\n', text.size() - 2) + 1))},
        {"no untrusted comment", base64(with_line(text, 0, "comment: x"))},
        {"no trusted comment", base64(with_line(text, 2, "comment: x"))},
        {"a short signature line", base64(with_line(text, 1, second_line.substr(0, 40)))},
        {"an unknown algorithm", base64(with_line(text, 1, "RX" + second_line.substr(2)))},
        {"an empty text", ""},
    };
    for (const auto& [what, encoded] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(parse_signature(encoded).ok());
    }
    // Line breaks written as CR LF are read as well.
    std::string crlf;
    // The trusted comment's line gets a CR too. One left in the comment would change the signed
    // bytes, so success means it was stripped.
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    EXPECT_TRUE(verify(crlf, key).ok());
}

TEST_F(MinisignTest, ReadsTheSignedVersionFromTheTrustedComment) {
    struct Case {
        const char* comment;
        std::optional<std::string> version;
    };
    // The version counts only as a whole tab-separated field: in the sentence case it stands
    // mid-field and is not found. With two version fields the first wins, and repeated leading v's
    // are dropped.
    for (const Case& c : {Case{"timestamp:1700000000\tfile:p.tar.gz\tversion:1.2.3", "1.2.3"},
                          Case{"version:vv2.0.0-rc.1", "2.0.0-rc.1"},
                          Case{"timestamp:1\tfile:p.tar.gz", std::nullopt},
                          Case{"the version:1.0.0 in a sentence", std::nullopt},
                          Case{"a\tversion:1.0.0\tversion:2.0.0", "1.0.0"}}) {
        SCOPED_TRACE(c.comment);
        // Only the comment is filled in. signed_version answers without checking a signature, so
        // verifying is a separate step for its callers.
        Signature signature;
        signature.trusted_comment = c.comment;
        EXPECT_EQ(signed_version(signature), c.version);
    }
}

TEST(MinisignKey, ReadsTheDevelopmentBuildsKeyAndRefusesBrokenOnes) {
    std::string file = read_file(std::string(TOVRA_TESTDATA_DIR) + "/update/update-test.pub");
    std::string encoded = base64(file);
    // Base64 turns 3 bytes into 4 characters, so 152 characters pin the key file to between 112
    // and 114 bytes.
    EXPECT_EQ(encoded.size(), 152u);
    auto key = parse_public_key(encoded);
    ASSERT_TRUE(key.ok()) << key.error().message;
    // minisign names the id in the comment, without leading zeros.
    std::string id = key_id_text(key->key_id);
    std::string shown = id.substr(id.find_first_not_of('0'));
    EXPECT_NE(file.find("public key " + shown), std::string::npos) << file;

    // The last variant loses its final ten bytes and gets a newline back, so the key line is too
    // short but still properly ended.
    for (const std::string& bad : {std::string("not base64!"), base64("untrusted comment: x\n"),
                                   base64("comment: x\n" + file.substr(file.find('\n') + 1)),
                                   base64(file.substr(0, file.size() - 10) + "\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_public_key(bad).ok());
    }
}

} // namespace
} // namespace tovra::update::test

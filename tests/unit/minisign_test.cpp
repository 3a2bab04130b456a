/*
 * Tests reading minisign keys and signatures and checking a release archive against them, using a
 * support tool that makes named keys and signs content. refusal() runs the whole path: parse the
 * signature, hash the archive, verify with the key and the announced version. It returns the
 * refusal message, so each case can assert which check failed. Other tests cover the text forms of
 * keys, the piecewise archive hash and how unreadable inputs are named.
 */
#include "bridge/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/minisign_tool.h"

namespace tomlet::bridge {
namespace {

using ::testing::HasSubstr;

std::string base64(const std::string& text) {
  // The encoded length libsodium reports includes a terminating NUL, which is written and then
  // popped.
  std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();  // the terminating NUL
  return encoded;
}

// Index 0 is the first line; with no newline after it, the line runs to the end of the text.
std::string lineOf(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Runs the whole check and answers the refusal's message, or "" when accepted.
std::string refusal(const std::string& signatureText, const MinisignKey& key,
                    const std::string& archive, const std::string& announcedVersion) {
  try {
    verifyRelease(parseMinisignSignature(signatureText), key, digestOf(archive), announcedVersion);
    return "";
  } catch (const base::Error& error) {
    // Only signature refusals are expected here; a parse failure would also be caught and would
    // fail this check.
    EXPECT_EQ(error.name(), kSignatureRefused);
    return error.message();
  }
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys are named in the tool, so sign() uses "release" and tool_.sign("other", ...) the other
    // key.
    releaseKeyText_ = tool_.makeKey("release");
    otherKeyText_ = tool_.makeKey("other");
    releaseKey_ = parseMinisignKey(releaseKeyText_);
    otherKey_ = parseMinisignKey(otherKeyText_);
  }

  // legacy = true makes the old unhashed signature form instead of the prehashed one.
  std::string sign(const std::string& content, const std::string& comment, bool legacy = false) {
    return tool_.sign("release", content, comment, legacy);
  }

  support::MinisignTool tool_;
  std::string releaseKeyText_;
  std::string otherKeyText_;
  MinisignKey releaseKey_;
  MinisignKey otherKey_;
  // 3020 bytes, so the digest test's 1000-byte pieces are 1000, 1000, 1000 and 20.
  const std::string archive_ = "the release archive\n" + std::string(3000, '\x7f');
};

TEST_F(MinisignTest, KeyFormsReadAlikeAndTheIdIsTheOneMinisignPrints) {
  // The full two-line text, the key line alone, base64 of the full text and the key line padded
  // with whitespace all parse to the same id and key.
  const std::string keyLine = lineOf(releaseKeyText_, 1);
  for (const auto& form :
       {releaseKeyText_, keyLine, base64(releaseKeyText_), "  " + keyLine + "\n"}) {
    const auto key = parseMinisignKey(form);
    EXPECT_EQ(key.keyId, releaseKey_.keyId) << form;
    EXPECT_EQ(key.key, releaseKey_.key) << form;
  }
  // The comment line of the key file shows the key id as keyIdText writes it.
  EXPECT_THAT(lineOf(releaseKeyText_, 0), HasSubstr(keyIdText(releaseKey_.keyId)));
  EXPECT_NE(releaseKey_.keyId, otherKey_.keyId);
}

TEST_F(MinisignTest, AcceptsAPrehashedSignatureWithTheAnnouncedVersion) {
  const std::string file =
      sign(archive_, "timestamp:1767225600\tfile:tomlet.tar.gz\tversion:1.2.3");
  EXPECT_EQ(refusal(file, releaseKey_, archive_, "1.2.3"), "");
  // As a feed carries it: the file's text in base64.
  EXPECT_EQ(refusal(base64(file), releaseKey_, archive_, "1.2.3"), "");
  // Leading "v"s count on neither side.
  EXPECT_EQ(refusal(file, releaseKey_, archive_, "v1.2.3"), "");
  // Any number of leading "v"s is stripped before comparing.
  EXPECT_EQ(refusal(sign(archive_, "version:vv1.2.3"), releaseKey_, archive_, "1.2.3"), "");

  const auto signature = parseMinisignSignature(file);
  EXPECT_EQ(signature.trustedComment, "timestamp:1767225600\tfile:tomlet.tar.gz\tversion:1.2.3");
  EXPECT_EQ(signature.keyId, releaseKey_.keyId);
}

TEST_F(MinisignTest, RefusesEveryReleaseThatDoesNotVerifySayingWhichCheckFailed) {
  const std::string good = sign(archive_, "timestamp:1767225600\tversion:1.2.3");
  std::string forgedComment = good;
  // Replaces exactly the 13 characters of "version:1.2.3", so the global signature over the
  // comment no longer matches.
  forgedComment.replace(forgedComment.find("version:1.2.3"), 13, "version:1.2.4");
  // Keeps the release key's id with the other key's bytes, so the id check passes and the archive
  // check fails.
  MinisignKey sameIdOtherKey = releaseKey_;
  sameIdOtherKey.key = otherKey_.key;
  const std::string otherId = keyIdText(otherKey_.keyId);
  const std::string releaseId = keyIdText(releaseKey_.keyId);

  struct Case {
    std::string what;
    std::string signature;
    MinisignKey key;
    std::string archive;
    std::string version;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"tampered archive", good, releaseKey_, archive_ + "!", "1.2.3",
       "the release archive does not match its signature"},
      {"one byte changed", good, releaseKey_, "T" + archive_.substr(1), "1.2.3",
       "the release archive does not match its signature"},
      {"wrong key id", tool_.sign("other", archive_, "version:1.2.3"), releaseKey_, archive_,
       "1.2.3", "signed with key " + otherId + ", not with the update key " + releaseId},
      {"wrong key with the right id", good, sameIdOtherKey, archive_, "1.2.3",
       "the release archive does not match its signature"},
      {"legacy unhashed form", sign(archive_, "version:1.2.3", true), releaseKey_, archive_,
       "1.2.3", "legacy unhashed form"},
      {"trusted comment changed after signing", forgedComment, releaseKey_, archive_, "1.2.4",
       "trusted comment does not verify"},
      {"signed version differs", sign(archive_, "timestamp:1\tversion:1.2.4"), releaseKey_,
       archive_, "1.2.3", "the signed version 1.2.4 differs from the announced version 1.2.3"},
      {"pre-release of the announced version", sign(archive_, "version:1.2.3-rc.1"), releaseKey_,
       archive_, "1.2.3", "differs"},
      {"no version field", sign(archive_, "timestamp:1\tfile:tomlet.tar.gz"), releaseKey_, archive_,
       "1.2.3", "names no version"},
      {"version only inside another field", sign(archive_, "file:version:1.2.3"), releaseKey_,
       archive_, "1.2.3", "names no version"},
      // minisign's order: the key id before the algorithm, the archive before
      // the comment, the comment's signature before its version.
      {"other key and legacy form", tool_.sign("other", archive_, "version:1.2.3", true),
       releaseKey_, archive_, "1.2.3", "signed with key " + otherId},
      {"tampered archive and wrong version", sign(archive_, "version:9.9.9"), releaseKey_,
       archive_ + "!", "1.2.3", "the release archive does not match its signature"},
      {"forged comment and wrong version", forgedComment, releaseKey_, archive_, "1.2.3",
       "trusted comment does not verify"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(refusal(c.signature, c.key, c.archive, c.version), HasSubstr(c.refusal)) << c.what;
  }
}

// Hashing in pieces gives the same digest as hashing all at once, and one extra byte changes it.
TEST_F(MinisignTest, TheDigestIsTheSameWhateverThePieces) {
  ArchiveHash pieces;
  for (std::size_t at = 0; at < archive_.size(); at += 1000)
    pieces.update(archive_.substr(at, 1000));
  EXPECT_EQ(pieces.finish(), digestOf(archive_));
  EXPECT_NE(digestOf(archive_), digestOf(archive_ + " "));
}

TEST_F(MinisignTest, UnreadableSignaturesAndKeysAreRefusedByName) {
  const std::string good = sign(archive_, "version:1.2.3");
  // Rebuilds the good four-line signature with line `index` replaced.
  const auto replaceLine = [&good](int index, const std::string& with) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += (i == index ? with : lineOf(good, i)) + "\n";
    return text;
  };
  // Each text is paired with the part of the message that names the first check it fails; base64
  // text is decoded before the checks.
  const std::vector<std::pair<std::string, std::string>> signatures{
      {"", "does not start with its untrusted comment"},
      {"not a signature", "does not start with its untrusted comment"},
      {base64("untrusted comment: x\nRUT=\n"), "four lines"},
      {lineOf(good, 0) + "\n" + lineOf(good, 1) + "\n", "four lines"},
      {replaceLine(1, lineOf(good, 1) + "AAAA"), "line is not a minisign signature"},
      {replaceLine(1, "!!!!"), "line is not a minisign signature"},
      {replaceLine(2, "comment: version:1.2.3"), "has no trusted comment"},
      {replaceLine(3, base64("short")), "has no global signature"},
      {good + "an extra line\n", "four lines"},
  };
  for (const auto& [text, message] : signatures) {
    try {
      parseMinisignSignature(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.name(), kBadSignature) << text;
      EXPECT_THAT(error.message(), HasSubstr(message)) << text;
    }
  }

  const std::string keyLine = lineOf(releaseKeyText_, 1);
  std::string secretLike = keyLine;
  secretLike[1] = 'U';  // "RU..." decodes to the signature algorithm "ED", not a key's "Ed"
  // Empty, too short, extra bytes, the comment line alone, the signature algorithm tag, three
  // lines, and a base64 single line are each refused with kBadPublicKey.
  const std::vector<std::string> keys{
      "",
      "RWQ=",
      keyLine + "AAAA",
      lineOf(releaseKeyText_, 0),
      secretLike,
      releaseKeyText_ + "untrusted comment: a third line\n",
      base64("untrusted comment: only one line"),
  };
  for (const auto& text : keys) {
    // The inner catch checks the error's name and rethrows, so EXPECT_THROW still sees a
    // base::Error.
    EXPECT_THROW(
        {
          try {
            parseMinisignKey(text);
          } catch (const base::Error& error) {
            EXPECT_EQ(error.name(), kBadPublicKey) << text;
            throw;
          }
        },
        base::Error)
        << text;
  }
}

}  // namespace
}  // namespace tomlet::bridge

// The platform digests against the published test vectors (RFC 1321 for MD5,
// FIPS 180 examples for the SHA family), whole and fed in pieces, and the
// --hash list parser.
#include "digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zavtools::Digest;
using zavtools::DigestKind;

// The digest is lower-case hex, compared character for character with what finish() returns.
struct Vector {
    DigestKind kind;
    std::string message;
    const char* digest;
};

// 56 bytes: with the 0x80 byte and the 8-byte length the padding no longer fits into 64, so
// MD5-style blocks of that size need a second one.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// Must stay above kVectors, which copies it: objects in one source file are initialized in the
// order they are defined. A million is 15625 * 64, so with 64-byte blocks the padding gets a block
// to itself.
const std::string kMillionA(1000000, 'a');

const Vector kVectors[] = {
    {DigestKind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {DigestKind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {DigestKind::Md5, kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
    {DigestKind::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {DigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestKind::Sha1, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {DigestKind::Sha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {DigestKind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestKind::Sha256, kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {DigestKind::Sha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {DigestKind::Sha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
     "1a538327af927da3e"},
    {DigestKind::Sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
     "e2a9ac94fa54ca49f"},
    {DigestKind::Sha512, kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2"
     "e4eadb217ad8cc09b"},
};

// Feeds the message in steps of piece bytes, the last one shorter. An empty message never enters
// the loop, so finish() is then tested with no update before it. A piece of 0 would loop forever
// on any other message.
std::string hash_in_pieces(const Vector& v, size_t piece) {
    auto d = Digest::create(v.kind);
    const std::string& m = v.message;
    for (size_t at = 0; at < m.size(); at += piece) d->update(m.data() + at, std::min(piece, m.size() - at));
    return d->finish();
}

TEST(Digest, PublishedVectorsWholeAndInPieces) {
    // Piece sizes around the 64- and 128-byte blocks and their padding boundaries.
    for (size_t piece : {size_t{1}, size_t{55}, size_t{64}, size_t{111}, size_t{128}, size_t{4096}, size_t{2000000}})
        for (const Vector& v : kVectors) {
            // Feeding the million-byte message one byte at a time would cost a million calls per
            // digest, so single bytes are used for the short messages alone.
            if (piece == 1 && v.message.size() > 1000) continue;
            // The largest piece, 2,000,000, exceeds every message and so covers hashing in a
            // single update.
            EXPECT_EQ(hash_in_pieces(v, piece), v.digest)
                << zavtools::digest_name(v.kind) << " of " << v.message.size() << " bytes, pieces of " << piece;
        }
}

TEST(Digest, EverySplitOfTwoBlockMessage) {
    for (const Vector& v : kVectors) {
        // Selects the SHA-1 and SHA-256 entries, the two that use this message.
        if (v.message != kTwoBlocks) continue;
        // Both ends are included: split 0 makes the first update empty and split 56 the second,
        // and neither may change the digest.
        for (size_t split = 0; split <= v.message.size(); ++split) {
            auto d = Digest::create(v.kind);
            d->update(v.message.data(), split);
            d->update(v.message.data() + split, v.message.size() - split);
            EXPECT_EQ(d->finish(), v.digest) << zavtools::digest_name(v.kind) << " split " << split;
        }
    }
}

TEST(Digest, HashListParsing) {
    struct Case {
        const char* list;
        // Since an empty list marks a refusal, an accepted case must name at least one digest.
        std::vector<DigestKind> want;  // empty: refused
    };
    // The order given is kept, so "sha256,md5" yields SHA-256 first. Names are matched exactly:
    // upper case, a space, an empty entry, an unknown name or a repeated one refuses the whole
    // list.
    const Case cases[] = {
        {"md5,sha1,sha256", {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256}},
        {"sha512", {DigestKind::Sha512}},
        {"sha256,md5", {DigestKind::Sha256, DigestKind::Md5}},
        {"", {}},
        {"md5,", {}},
        {"MD5", {}},
        {"sha3", {}},
        {"md5,md5", {}},
        {"md5 ,sha1", {}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto got = zavtools::parse_digest_list(c.list, error);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << "'" << c.list << "' accepted";
            // A refusal must also come with a message, not just an empty result.
            EXPECT_FALSE(error.empty()) << c.list;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(got) << c.list << ": " << error;
            EXPECT_EQ(*got, c.want) << c.list;
        }
    }
}

}  // namespace

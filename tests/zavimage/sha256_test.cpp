// SHA-256 against the FIPS 180-4 example messages, whole and fed in pieces.
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zavtools::Sha256;

struct Vector {
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
     "rstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Feeds m to one hasher in updates of piece bytes, the last one shorter: 56 bytes in pieces of 55
// give updates of 55 and 1. piece must not be zero, or a non-empty message would loop for good. An
// empty message makes no update call, so finish alone must give its digest.
std::string hash_in_pieces(const std::string& m, size_t piece) {
    Sha256 sha;
    for (size_t at = 0; at < m.size(); at += piece) sha.update(m.data() + at, std::min(piece, m.size() - at));
    return Sha256::to_hex(sha.finish());
}

TEST(Sha256, KnownVectorsWhole) {
    for (const Vector& v : kVectors) EXPECT_EQ(hash_in_pieces(v.message, v.message.size() + 1), v.digest);
}

TEST(Sha256, KnownVectorsInPieces) {
    // Piece sizes around the 64-byte block and the 56-byte padding boundary.
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 4096u})
        for (const Vector& v : kVectors) EXPECT_EQ(hash_in_pieces(v.message, piece), v.digest) << "piece " << piece;
}

TEST(Sha256, EverySplitOfTwoBlockMessage) {
    // Picked by position, so reordering kVectors changes what is tested. This 112-byte entry fills
    // one 64-byte block and 48 bytes of the next; splits 0 and 112 make one update empty.
    const Vector& v = kVectors[3];
    for (size_t split = 0; split <= v.message.size(); ++split) {
        Sha256 sha;
        sha.update(v.message.data(), split);
        sha.update(v.message.data() + split, v.message.size() - split);
        EXPECT_EQ(Sha256::to_hex(sha.finish()), v.digest) << "split " << split;
    }
}

TEST(Sha256, FinishResetsForNextMessage) {
    Sha256 sha;
    sha.update("garbage", 7);
    (void)sha.finish();
    // State left over from the first message would change this digest.
    sha.update("abc", 3);
    EXPECT_EQ(Sha256::to_hex(sha.finish()), kVectors[1].digest);
}

}  // namespace

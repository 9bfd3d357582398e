// The digests against their published test vectors; built for Windows
// too, where they run under wine.
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace dorv;

namespace {

// Runs one digest from digest_begin through digest_add to digest_end and returns its text. The
// piece size sets how the input is split between calls, which must never change the result; 0
// hands everything over at once.
std::string digest_of_text(digest_kind kind, const std::string &bytes, size_t piece = 0) {
    digest_state d;
    digest_begin(d, kind);
    // A step of 0 would never move the loop on; one past the size gives a single pass. Empty input
    // makes no digest_add call at all.
    if (piece == 0) piece = bytes.size() + 1;
    for (size_t at = 0; at < bytes.size(); at += piece)
        digest_add(d, bytes.data() + at, std::min(piece, bytes.size() - at));
    char out[DIGEST_TEXT_ROOM];
    digest_end(d, out);
    // The std::string copies up to the terminator, so the result outlives the local buffer and
    // compares by content.
    return out;
}

// The published test vectors (FIPS 180-2's examples, RFC 1321's suite, the
// check value of CRC-32), on both SHA-256 paths where the processor has
// its own instructions.
TEST(Digest, KnownAnswers) {
    // Exactly 15625 blocks of 64 bytes, so the padding falls in a block of its own.
    const std::string million(1000000, 'a');
    // 56 bytes: with the padding byte and the 8-byte length that makes 65, one too many for a
    // single 64-byte block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const struct {
        digest_kind kind;
        std::string input;
        const char *hex;
    } cases[] = {
        {DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DIGEST_SHA256, two_blocks,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {DIGEST_SHA256, million,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DIGEST_SHA1, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {DIGEST_SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DIGEST_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {DIGEST_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {DIGEST_MD5,
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {DIGEST_CRC32, "", "00000000"},
        {DIGEST_CRC32, "123456789", "cbf43926"},
        {DIGEST_CRC32, "The quick brown fox jumps over the lazy dog", "414fa339"},
    };
    for (bool portable : {false, true}) {
        digest_use_portable(portable);
        for (const auto &c : cases) {
            std::string label = std::string(digest_name(c.kind)) + " of " +
                                std::to_string(c.input.size()) + " bytes" +
                                (portable ? ", portable" : "");
            EXPECT_EQ(digest_of_text(c.kind, c.input), c.hex) << label;
            // 7 does not divide 64, so pieces straddle block edges: the tenth covers bytes 63 to
            // 69.
            EXPECT_EQ(digest_of_text(c.kind, c.input, 7), c.hex) << label << " in pieces of 7";
            EXPECT_EQ(digest_of_text(c.kind, c.input, 64), c.hex) << label << " in blocks";
        }
    }
    // The setting outlasts this test, so it is put back; the EXPECT checks above don't return
    // early and skip this.
    digest_use_portable(false);
}

} // namespace

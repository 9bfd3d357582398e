// The digests against another implementation of each: Python's hashlib
// and zlib, on every length around the block and padding boundaries.
#include "digest/digest.h"
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace dorv;

namespace {

// Computes SHA-256, SHA-1, MD5 and CRC-32 of the same bytes with the project's code and with a
// Python script, and compares the results as text, one line per length. digest_of_text() does the
// project's side: begin, add piece by piece, end. A piece of 0 means all bytes in one call; it
// becomes the size plus one, so the loop's step is never zero, and empty input adds nothing.
std::string digest_of_text(digest_kind kind, const std::string &bytes, size_t piece = 0) {
    digest_state d;
    digest_begin(d, kind);
    if (piece == 0) piece = bytes.size() + 1;
    for (size_t at = 0; at < bytes.size(); at += piece)
        digest_add(d, bytes.data() + at, std::min(piece, bytes.size() - at));
    char out[DIGEST_TEXT_ROOM];
    digest_end(d, out);
    return out;
}

// Every length around the block and padding boundaries, and pieces that
// straddle blocks, against Python's hashlib and zlib (another
// implementation of each), on both SHA-256 paths.
TEST(DigestReference, AgreesWithPythonAtEveryBoundary) {
    std::string dir = dorv::test::make_temp_dir("dorv-digest-");
    ASSERT_FALSE(dir.empty());
    // As long as the largest length below; every input is a prefix of these bytes.
    std::string data = dorv::test::random_bytes(70000, 11);
    std::string path = dir + "/data";
    ASSERT_EQ(dorv::test::write_file(path, data), 0);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; n++)
        lengths.push_back(n);
    lengths.push_back(4095);
    lengths.push_back(65537);
    lengths.push_back(70000);
    std::string script = dir + "/ref.py";
    // Prints the four digests in the order in which got is joined below, separated by single
    // spaces.
    ASSERT_EQ(dorv::test::write_file(
                  script, "import hashlib, sys, zlib\n"
                          "data = open(sys.argv[1], 'rb').read()\n"
                          "for n in map(int, sys.argv[2:]):\n"
                          "    d = data[:n]\n"
                          "    print(hashlib.sha256(d).hexdigest(), hashlib.sha1(d).hexdigest(),\n"
                          "          hashlib.md5(d).hexdigest(), '%08x' % zlib.crc32(d))\n"),
              0);
    dorv::test::run_result r;
    std::vector<std::string> args = {"/usr/bin/python3", script, path};
    for (size_t n : lengths)
        args.push_back(std::to_string(n));
    ASSERT_EQ(dorv::test::run_program(args, r), 0);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> want;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        want.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    // Must hold before the loop, which reads want[i] for every length.
    ASSERT_EQ(want.size(), lengths.size());
    for (bool portable : {false, true}) {
        digest_use_portable(portable);
        for (size_t i = 0; i < lengths.size(); i++) {
            std::string d = data.substr(0, lengths[i]);
            // Runs from 1 to 97 and starts again: the last length, at i = 203, goes in pieces of
            // 10. MD5 alone is always given its input whole.
            size_t piece = 1 + i % 97;
            std::string got = digest_of_text(DIGEST_SHA256, d, piece) + " " +
                              digest_of_text(DIGEST_SHA1, d, piece) + " " +
                              digest_of_text(DIGEST_MD5, d) + " " +
                              digest_of_text(DIGEST_CRC32, d, piece);
            EXPECT_EQ(got, want[i])
                << lengths[i] << " bytes in pieces of " << piece << (portable ? ", portable" : "");
        }
    }
    // The choice is not tied to one digest_state, so it is set back for whatever runs later in
    // this process.
    digest_use_portable(false);
    dorv::test::remove_tree(dir);
}

} // namespace

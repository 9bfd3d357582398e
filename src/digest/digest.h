// Digests of file contents, to compare with what a server says of its copy:
// SHA-256, SHA-1, MD5 and CRC-32, the same on every system, with no
// library to load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorv {

enum digest_kind { DIGEST_NONE, DIGEST_CRC32, DIGEST_MD5, DIGEST_SHA1, DIGEST_SHA256 };

// Hex digits of a digest's text, and the room for the text with its NUL.
constexpr size_t DIGEST_HEX_MAX = 64;
constexpr size_t DIGEST_TEXT_ROOM = DIGEST_HEX_MAX + 1;

struct digest_state {
    digest_kind kind = DIGEST_NONE;
    uint32_t h[8] = {};           // the chaining state (CRC-32: h[0])
    uint64_t count = 0;           // bytes added
    unsigned char block[64] = {}; // the bytes of an unfinished block
    size_t held = 0;              // ...and how many there are
};

void digest_begin(digest_state &d, digest_kind kind);
void digest_add(digest_state &d, const void *bytes, size_t n);
// The digest of everything added, as lower-case hex, into out (room at
// least DIGEST_TEXT_ROOM). The state is used up.
void digest_end(digest_state &d, char *out);

// "SHA-256", "SHA-1", "MD5", "CRC32": the names HASH uses.
const char *digest_name(digest_kind kind);
// How many hex digits the kind's text has.
size_t digest_hex_length(digest_kind kind);

// Whether SHA-256 runs on the processor's own instructions here; with
// portable set, it never does (tests compare the two).
bool digest_sha256_native();
void digest_use_portable(bool portable);

} // namespace dorv

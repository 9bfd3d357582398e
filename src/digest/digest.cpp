/*
 * Computes SHA-256, SHA-1, MD5 and CRC-32 digests of data that arrives in pieces, and writes them
 * as lowercase hexadecimal. A digest_state carries one digest along: digest_begin sets its kind
 * and starting words, digest_add may then be called with pieces cut anywhere, and digest_end
 * writes the text. The three hashes share a 64-byte block buffer and go through run_blocks, while
 * CRC-32 passes by both. SHA-256 chooses between plain C++ and the processor's own instructions
 * while running, and both give the same words. After digest_end a hash's state has taken in its
 * padding, so digest_begin must come before it is used again.
 */
#include "digest/digest.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
// Where this stays undefined, #if takes it as 0 and the plain rounds are what gets built.
#define DORV_SHA_NI 1
#endif

namespace dorv {

// n must lie between 1 and 31: with 0 the other shift would be by 32, which C++ leaves undefined
// for a 32-bit value.
static uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
static uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 03
// 04 gives 0x01020304. The widening comes before the shift, since a byte of 0x80 or more moved up
// by 24 would overflow a signed int.
static uint32_t load_be(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// The opposite order, for MD5 and the CRC: 01 02 03 04 gives 0x04030201.
static uint32_t load_le(const unsigned char *p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// --- SHA-256 (FIPS 180-4) ----------------------------------------------------

constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Updates the eight words of h in place from blocks * 64 bytes at p; with no blocks h stays as it
// was.
static void sha256_blocks_plain(uint32_t *h, const unsigned char *p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = load_be(p + 4 * i);
        // Each new word draws on earlier ones, so the words are made in rising order: w[16] comes
        // from w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // k is the eighth working variable, as h already names the state.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          SHA256_K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move along from the last to the first, so that each is copied before
            // it is overwritten; e needs the old d, and so is set before d.
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the words it started from, and the next block starts from
        // the sum.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
}

#if DORV_SHA_NI
// The processor's SHA extensions, where it has them: several times the
// speed of the plain rounds, which matters when a digest runs beside a
// transfer of gigabytes.
__attribute__((target("sha,sse4.1"))) static void
sha256_blocks_ni(uint32_t *h, const unsigned char *p, size_t blocks) {
    // Turns round the bytes within each 32-bit lane, as load_be does for one word.
    const __m128i shuffle = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instruction wants the state split as ABEF and CDGH, not as h stores it. The
    // letters beside these lines name the lanes from the highest to the lowest.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);               // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);         // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH
    const __m128i *k = reinterpret_cast<const __m128i *>(SHA256_K);
    for (; blocks > 0; blocks--, p += 64) {
        // Kept for the sum at the block's end, since the rounds overwrite both halves.
        __m128i abef = state0, cdgh = state1;
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p) + i),
                                    shuffle);
        // Each pass does four rounds. m is a ring of the last sixteen schedule words, four to a
        // vector, and cur holds w[4i] to w[4i+3].
        for (int i = 0; i < 16; i++) {
            __m128i cur = m[i % 4];
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(k + i));
            // Two rounds, using the low two lanes of msg. The result is the new ABEF, and the old
            // ABEF serves as the new CDGH, so the two variables have changed roles until the
            // second call changes them back.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Passes 3 to 14 make twelve vectors, w[16] to w[63]. At i = 3, t is w[9] to w[12],
            // the words seven places before w[16] to w[19], and cur supplies w[14] and w[15] to
            // the last step.
            if (i >= 3 && i < 15) {
                // The next schedule words: w[i+1] from the four before.
                __m128i t = _mm_alignr_epi8(cur, m[(i + 3) % 4], 4);
                m[(i + 1) % 4] = _mm_add_epi32(m[(i + 1) % 4], t);
                m[(i + 1) % 4] = _mm_sha256msg2_epu32(m[(i + 1) % 4], cur);
            }
            // Brings the upper two lanes down for the other two rounds.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Begins the vector that will be finished two passes later. It must come after the
            // block above, which still reads the same ring entry as plain schedule words.
            if (i >= 1 && i < 13) m[(i + 3) % 4] = _mm_sha256msg1_epu32(m[(i + 3) % 4], cur);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    // Undoes the lane order from the start, so that h is left just as the plain rounds would leave
    // it.
    tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), state1);
}

// CPUID: leaf 7's EBX bit 29 is SHA, leaf 1's ECX bits 19 and 9 SSE4.1
// and SSSE3, which the rounds need too.
static bool has_sha_ni() {
    // Worked out at the first call and kept, so later calls do not run CPUID again.
    static const bool has = [] {
        unsigned a, b, c, d;
        // A zero return means the processor lacks the leaf, and the registers then say nothing.
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 19)) == 0 || (c & (1u << 9)) == 0)
            return false;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        return (b & (1u << 29)) != 0;
    }();
    return has;
}
#endif

// Read at each call of sha256_blocks. A change takes effect even in the middle of a digest,
// because both routines keep h in the same form between calls.
static bool portable_only = false;

bool digest_sha256_native() {
#if DORV_SHA_NI
    return !portable_only && has_sha_ni();
#else
    return false;
#endif
}

void digest_use_portable(bool portable) {
    portable_only = portable;
}

static void sha256_blocks(uint32_t *h, const unsigned char *p, size_t blocks) {
#if DORV_SHA_NI
    if (digest_sha256_native()) return sha256_blocks_ni(h, p, blocks);
#endif
    sha256_blocks_plain(h, p, blocks);
}

// --- SHA-1 (FIPS 180-4) --------------------------------------------------------

// One round renames no variable: five in a row, each with the roles
// turned one place on, bring them back where they began.
template <int F>
static inline uint32_t sha1_f(uint32_t b, uint32_t c, uint32_t d) {
    // F is the stage of twenty rounds: 0 chooses between c and d by b, 2 takes the majority, and 1
    // and 3 both fall through to the exclusive or.
    if constexpr (F == 0) return (b & c) | (~b & d);
    if constexpr (F == 2) return (b & c) | (b & d) | (c & d);
    return b ^ c ^ d;
}

// Writes only b and e. The sum left in e is the next round's a, which is why the next call passes
// that variable first.
template <int F>
static inline void sha1_round(uint32_t a, uint32_t &b, uint32_t c, uint32_t d, uint32_t &e,
                              uint32_t k, uint32_t w) {
    e += rotl(a, 5) + sha1_f<F>(b, c, d) + k + w;
    b = rotl(b, 30);
}

// w points at this stage's own twenty words, not at the start of the schedule.
template <int F>
static inline void sha1_twenty(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                               uint32_t k, const uint32_t *w) {
    for (int i = 0; i < 20; i += 5) {
        sha1_round<F>(a, b, c, d, e, k, w[i]);
        sha1_round<F>(e, a, b, c, d, k, w[i + 1]);
        sha1_round<F>(d, e, a, b, c, k, w[i + 2]);
        sha1_round<F>(c, d, e, a, b, k, w[i + 3]);
        sha1_round<F>(b, c, d, e, a, k, w[i + 4]);
    }
}

// Reads blocks * 64 bytes at p and updates five words of h in place.
static void sha1_blocks(uint32_t *h, const unsigned char *p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; i++)
            w[i] = load_be(p + 4 * i);
        for (int i = 16; i < 80; i++)
            w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        sha1_twenty<0>(a, b, c, d, e, 0x5a827999, w);
        sha1_twenty<1>(a, b, c, d, e, 0x6ed9eba1, w + 20);
        sha1_twenty<2>(a, b, c, d, e, 0x8f1bbcdc, w + 40);
        sha1_twenty<3>(a, b, c, d, e, 0xca62c1d6, w + 60);
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

// --- MD5 (RFC 1321) ------------------------------------------------------------

constexpr int MD5_SHIFT[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// One constant for each step, indexed by i and not by the message word g.
constexpr uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// As the SHA routines, but with four state words and little-endian input.
static void md5_blocks(uint32_t *h, const unsigned char *p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        uint32_t m[16];
        for (int i = 0; i < 16; i++)
            m[i] = load_le(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            // Each group of sixteen steps reads all sixteen message words once, in its own order:
            // steps 16 and 17 take words 1 and 6, steps 32 and 33 words 5 and 8, steps 48 and 49
            // words 0 and 7.
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // b changes after c has taken its old value and before a is overwritten, because the
            // sum needs the old a.
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rotl(a + f + MD5_K[i] + m[g], MD5_SHIFT[i]);
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
}

// --- CRC-32 (ISO-HDLC, as zip and XCRC use it) -------------------------------

// Eight tables, so that eight bytes go through at a time.
constexpr auto make_crc_tables() {
    // t[0][i] is what the byte i does to the remainder, and t[s][i] what it does with s zero bytes
    // after it.
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        // Bits go lowest first. For i = 128, seven plain shifts bring the set bit down to 1 and
        // the eighth step gives 0xedb88320.
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // A separate loop, since an entry here may look up any place in t[0], which must be full by
    // then.
    for (uint32_t i = 0; i < 256; i++)
        for (int s = 1; s < 8; s++)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}
constexpr auto CRC_TABLES = make_crc_tables();

// Takes and returns a finished CRC. The inversion at the end is undone at the start of the next
// call, so pieces can be chained from 0, and an empty piece changes nothing.
static uint32_t crc32_add(uint32_t crc, const unsigned char *p, size_t n) {
    crc = ~crc;
    const auto &t = CRC_TABLES;
    for (; n >= 8; n -= 8, p += 8) {
        // The running remainder touches only the first four bytes. The first byte has seven after
        // it and so uses t[7]; the eighth has none and uses t[0].
        uint32_t lo = load_le(p) ^ crc, hi = load_le(p + 4);
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    for (; n > 0; n--, p++)
        crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// --- the common frame ----------------------------------------------------------

static void run_blocks(digest_state &d, const unsigned char *p, size_t blocks) {
    // blocks may be 0, and the loops then do nothing. CRC-32 does not come here, as digest_add
    // handles it first.
    switch (d.kind) {
    case DIGEST_SHA256:
        sha256_blocks(d.h, p, blocks);
        break;
    case DIGEST_SHA1:
        sha1_blocks(d.h, p, blocks);
        break;
    case DIGEST_MD5:
        md5_blocks(d.h, p, blocks);
        break;
    default:
        break;
    }
}

void digest_begin(digest_state &d, digest_kind kind) {
    // Drops the count and held bytes of any earlier digest, so a state can be used again.
    d = digest_state{};
    d.kind = kind;
    static constexpr uint32_t SHA256_INIT[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static constexpr uint32_t SHA1_INIT[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                              0xc3d2e1f0};
    if (kind == DIGEST_SHA256) std::memcpy(d.h, SHA256_INIT, sizeof SHA256_INIT);
    if (kind == DIGEST_SHA1) std::memcpy(d.h, SHA1_INIT, sizeof SHA1_INIT);
    // MD5 starts from the same four words as SHA-1, without the fifth.
    if (kind == DIGEST_MD5) std::memcpy(d.h, SHA1_INIT, 4 * sizeof(uint32_t));
}

// Between calls a hash has fewer than 64 bytes held, at the front of d.block, because a full block
// is run at once.
void digest_add(digest_state &d, const void *bytes, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    d.count += n;
    if (d.kind == DIGEST_CRC32) {
        d.h[0] = crc32_add(d.h[0], p, n);
        return;
    }
    if (d.held > 0) {
        // Fills up the held block first. With 60 held and 10 new bytes, 4 complete the block and
        // the other 6 go on below.
        size_t take = 64 - d.held < n ? 64 - d.held : n;
        std::memcpy(d.block + d.held, p, take);
        d.held += take;
        p += take;
        n -= take;
        if (d.held < 64) return;
        run_blocks(d, d.block, 1);
        d.held = 0;
    }
    // Whole blocks are read straight from the caller's buffer: of 200 bytes, 192 go through as
    // three blocks and 8 are held.
    run_blocks(d, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    std::memcpy(d.block, p, n);
    d.held = n;
}

// out needs room for 2 * n digits and the closing zero.
static void put_hex(char *out, const unsigned char *bytes, size_t n) {
    static const char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

// out needs digest_hex_length(d.kind) + 1 characters; for DIGEST_NONE it gets an empty string.
void digest_end(digest_state &d, char *out) {
    unsigned char bytes[32];
    size_t n = 0;
    if (d.kind == DIGEST_CRC32) {
        for (int i = 0; i < 4; i++)
            bytes[n++] = static_cast<unsigned char>(d.h[0] >> (24 - 8 * i));
        put_hex(out, bytes, n);
        return;
    }
    if (d.kind == DIGEST_NONE) {
        out[0] = '\0';
        return;
    }
    // The padding: a 1 bit, zeros, and the length in bits in the last
    // eight bytes (big-endian for SHA, little-endian for MD5).
    uint64_t bits = d.count * 8;
    // 72 bytes is the longest padding. With 55 held, pad_n is 1 and the length ends the same
    // block; with 56 held there is no room for it, so pad_n is 64 and the padding runs into a
    // second block.
    unsigned char pad[72] = {0x80};
    size_t pad_n = (d.held < 56 ? 56 : 120) - d.held;
    for (int i = 0; i < 8; i++)
        pad[pad_n + i] = static_cast<unsigned char>(d.kind == DIGEST_MD5 ? bits >> (8 * i)
                                                                         : bits >> (56 - 8 * i));
    // digest_add counts the padding too, so the message's own length is put back afterwards.
    uint64_t count = d.count;
    digest_add(d, pad, pad_n + 8);
    d.count = count;
    // Eight, five or four words give 32, 20 or 16 bytes, so the 32 in bytes suffice.
    size_t words = d.kind == DIGEST_SHA256 ? 8 : d.kind == DIGEST_SHA1 ? 5 : 4;
    for (size_t w = 0; w < words; w++)
        for (int i = 0; i < 4; i++)
            bytes[n++] = static_cast<unsigned char>(d.kind == DIGEST_MD5 ? d.h[w] >> (8 * i)
                                                                         : d.h[w] >> (24 - 8 * i));
    put_hex(out, bytes, n);
}

// Gives an empty string, not a null pointer, for a kind without a name.
const char *digest_name(digest_kind kind) {
    switch (kind) {
    case DIGEST_SHA256:
        return "SHA-256";
    case DIGEST_SHA1:
        return "SHA-1";
    case DIGEST_MD5:
        return "MD5";
    case DIGEST_CRC32:
        return "CRC32";
    default:
        return "";
    }
}

// Counts the digits digest_end writes, without the closing zero: eight for each 32-bit word, so 64
// for the eight of SHA-256.
size_t digest_hex_length(digest_kind kind) {
    switch (kind) {
    case DIGEST_SHA256:
        return 64;
    case DIGEST_SHA1:
        return 40;
    case DIGEST_MD5:
        return 32;
    case DIGEST_CRC32:
        return 8;
    default:
        return 0;
    }
}

} // namespace dorv

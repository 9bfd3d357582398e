// read_reply framing: the server's bytes arrive in pieces of any size, with
// reads in between or not. Every read must leave a NUL-terminated reply of
// at most 4095 bytes, exactly the next bytes of the stream, nothing lost or
// repeated; a closed connection must leave the buffer empty.
//
// Input: records of a two-byte header and a payload. The header's low 15
// bits (mod 6000) are the payload length; its top bit says whether a reply
// is read after the piece is written.
#include "ftp/ftp.h"
#include "fuzz_common.h"
#include "main/ftpinfo.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static const uint8_t *g_data;
static size_t g_size;

static void check_read(int sock, char *buf, const std::string &stream, size_t *taken) {
    long n = dorv::read_reply(sock, buf, 4096);
    if (buf[4095] != '\0') fuzz::fail("reply not terminated", g_data, g_size);
    if (n > 4095) fuzz::fail("more than 4095 bytes in one reply", g_data, g_size);
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    if (got > stream.size() - *taken) fuzz::fail("bytes that were never sent", g_data, g_size);
    if (std::memcmp(buf, stream.data() + *taken, got) != 0)
        fuzz::fail("reply differs from the bytes sent", g_data, g_size);
    for (size_t i = got; i < 4096; i++)
        if (buf[i] != '\0') fuzz::fail("stale bytes after the reply", g_data, g_size);
    *taken += got;
    // What the FTP steps then do with a reply, on the very same buffer.
    dorv::parse_pasv_port(buf);
    dorv::parse_size_reply(buf);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    g_data = data;
    g_size = size;
    dorv::ftpinfo_reset();
    dorv::ftpinfo.debug = 1; // the trace of each reply goes through dbg_print too
    dorv::ftpinfo.reply_timeout_ms = 0;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1) std::abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Exactly 4096 bytes on the heap, so one byte too many is an overrun.
    char *buf = static_cast<char *>(std::malloc(4096));
    std::string stream; // every byte written so far
    size_t taken = 0;   // bytes read back so far

    for (size_t i = 0; i + 2 <= size && stream.size() < 200000;) {
        unsigned header = static_cast<unsigned>(data[i]) << 8 | data[i + 1];
        i += 2;
        size_t len = (header & 0x7fff) % 6000;
        if (len > size - i) len = size - i;
        if (len > 0) {
            ssize_t w = send(sv[1], data + i, len, MSG_DONTWAIT);
            if (w != static_cast<ssize_t>(len)) std::abort(); // the harness's own limit
            stream.append(reinterpret_cast<const char *>(data + i), len);
        }
        i += len;
        if (header & 0x8000) check_read(sv[0], buf, stream, &taken);
    }
    close(sv[1]);
    // The rest, then the end of the connection: every byte comes back once,
    // and each read after the end leaves the buffer empty.
    for (int reads = 0; taken < stream.size(); reads++) {
        if (reads > 1000) fuzz::fail("bytes never read back", data, size);
        check_read(sv[0], buf, stream, &taken);
    }
    check_read(sv[0], buf, stream, &taken);
    if (buf[0] != '\0') fuzz::fail("a reply after the connection closed", data, size);
    close(sv[0]);
    std::free(buf);
    return 0;
}

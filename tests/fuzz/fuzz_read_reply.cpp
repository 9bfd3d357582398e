// read_reply over any byte stream, however the stream is cut: TCP keeps no
// write boundaries, so the replies read must be the same whether the bytes
// come at once or in pieces. Each reply is exactly the next bytes of the
// stream (as far as 4095 fit, then NUL and nothing stale), none is lost or
// read twice, and the end of the connection reads as an empty reply.
//
// Input: one byte n, then n % 65 two-byte cut offsets (taken modulo the
// stream's length), then the stream itself. The stream is read once as one
// send on a stream socket, and once over a SOCK_SEQPACKET pair with every
// piece between two cuts sent as packets of its own, so each cut is a cut.
#include "ftp/ftp.h"
#include "fuzz_common.h"
#include "net/net.h"
#include "state/ftpinfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static const uint8_t *g_data;
static size_t g_size;

struct read_result {
    long n;
    std::string text;
};

constexpr size_t ROOM = dorv::REPLY_ROOM;
constexpr size_t PACKET_MAX = 4096; // one receive takes at most this much of a packet
static const char zeros[ROOM] = {};

static bool zero_from(const char *buf, size_t from) {
    return std::memcmp(buf + from, zeros, ROOM - from) == 0;
}

// Every reply until the end; checks what each read leaves in the buffer.
static std::vector<read_result> read_all(int fd, const std::string &stream) {
    dorv::connection c;
    dorv::conn_attach(c, fd);
    // Exactly ROOM bytes on the heap, so one byte too many is an overrun.
    char *buf = static_cast<char *>(std::malloc(ROOM));
    std::vector<read_result> out;
    size_t at = 0; // where the next reply starts in the stream
    for (;;) {
        long n = dorv::read_reply(c, buf, ROOM, 1000);
        if (n == -1) {
            if (!zero_from(buf, 0))
                fuzz::fail("a reply left behind by a failed read", g_data, g_size);
            out.push_back({n, ""});
            break;
        }
        if (n <= 0) fuzz::fail("an empty reply that is not the end", g_data, g_size);
        size_t got = static_cast<size_t>(n);
        if (got > stream.size() - at) fuzz::fail("bytes that were never sent", g_data, g_size);
        // The reply as far as it fits (NULs in it included), then zeros only.
        size_t kept = std::min(got, ROOM - 1);
        if (std::memcmp(buf, stream.data() + at, kept) != 0)
            fuzz::fail("reply differs from the next bytes sent", g_data, g_size);
        if (!zero_from(buf, kept)) fuzz::fail("stale bytes after the reply", g_data, g_size);
        out.push_back({n, std::string(buf, kept)});
        at += got;
        // What the FTP steps then do with a reply, on the very same buffer.
        dorv::parse_pasv_port(buf);
        dorv::parse_size_reply(buf);
        if (out.size() > stream.size() + 1) fuzz::fail("more replies than bytes", g_data, g_size);
    }
    dorv::conn_close(c);
    std::free(buf);
    return out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    g_data = data;
    g_size = size;
    if (size < 1) return 0;
    size_t ncuts = data[0] % 65;
    size_t head = 1 + 2 * ncuts;
    if (size < head) return 0;
    std::string stream(reinterpret_cast<const char *>(data + head), size - head);
    if (stream.size() > 12000) stream.resize(12000); // within both sockets' buffers
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts && !stream.empty(); i++)
        cuts.push_back((static_cast<size_t>(data[1 + 2 * i]) << 8 | data[2 + 2 * i]) %
                       stream.size());
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(stream.size());

    dorv::ftpinfo_reset();
    dorv::ftpinfo.debug = 1; // the trace of each reply goes through dbg_print too

    // Whole: one send, then the end.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1) std::abort();
    if (!stream.empty() && send(sv[1], stream.data(), stream.size(), MSG_DONTWAIT) !=
                               static_cast<ssize_t>(stream.size()))
        std::abort(); // the harness's own limit
    close(sv[1]);
    std::vector<read_result> whole = read_all(sv[0], stream);

    // Cut: each piece its own packets.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == -1) std::abort();
    size_t from = 0;
    for (size_t end : cuts) {
        while (from < end) {
            size_t n = std::min(end - from, PACKET_MAX);
            if (send(sv[1], stream.data() + from, n, MSG_DONTWAIT) != static_cast<ssize_t>(n))
                std::abort();
            from += n;
        }
    }
    close(sv[1]);
    std::vector<read_result> split = read_all(sv[0], stream);

    if (whole.size() != split.size())
        fuzz::fail("a different number of replies when cut", data, size);
    for (size_t i = 0; i < whole.size(); i++)
        if (whole[i].n != split[i].n || whole[i].text != split[i].text)
            fuzz::fail("a different reply when cut", data, size);
    return 0;
}

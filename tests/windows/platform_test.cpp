// The Windows platform layer against the real system calls. The socket
// cases talk to 127.0.0.1 only; .ci/windows.sh runs this program inside a
// private network namespace.
#include "ftp/ftp.h"
#include "net/net.h"
#include "platform/platform.h"
#include "win_temp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

using namespace dorv;

namespace {

// --- files -----------------------------------------------------------------

TEST(PathStat, KindAndSizeOfEachPathForm) {
    WinTempDir t;
    t.file("ten-thousand", std::string(10000, 'x'));
    t.file("empty", "");
    t.dir("sub");
    struct {
        std::string path;
        int rc;
        file_kind kind;
        int64_t size;
    } cases[] = {
        {t.at("ten-thousand"), 0, KIND_FILE, 10000},
        {t.path + "/empty", 0, KIND_FILE, 0},
        {t.at("sub"), 0, KIND_DIR, -1},
        {t.at("sub") + "/", 0, KIND_DIR, -1}, // a final separator, as POSIX allows
        {t.at("sub") + "\\", 0, KIND_DIR, -1},
        {t.at("sub") + "\\//", 0, KIND_DIR, -1},
        {t.at("ten-thousand") + "/", -1, KIND_OTHER, -1}, // a file is no directory
        {t.at("missing"), -1, KIND_OTHER, -1},
        {"C:", 0, KIND_DIR, -1}, // the drive's current directory
        {"C:/", 0, KIND_DIR, -1},
        {"C:\\", 0, KIND_DIR, -1},
    };
    for (const auto &c : cases) {
        file_stat st{KIND_OTHER, -7};
        ASSERT_EQ(path_stat(c.path.c_str(), &st), c.rc) << c.path;
        if (c.rc != 0) continue;
        EXPECT_EQ(st.kind, c.kind) << c.path;
        if (c.size >= 0) {
            EXPECT_EQ(st.size, c.size) << c.path;
        }
    }
}

TEST(FileRead, BytesComeBackUntranslated) {
    // Text mode would turn CR LF into LF and stop at Ctrl-Z.
    WinTempDir t;
    const std::string bytes("a\r\nb\nc\x1a"
                            "d\r\0e",
                            11);
    t.file("mixed", bytes);
    int fd = file_open_read(t.at("mixed").c_str());
    ASSERT_GE(fd, 0);
    char buf[64];
    long n = file_read(fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), bytes);
    EXPECT_EQ(file_read(fd, buf, sizeof buf), 0);
    ASSERT_EQ(file_seek(fd, 3), 0);
    ASSERT_EQ(file_read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "b\nc");
    file_close(fd);
    EXPECT_EQ(file_open_read(t.at("missing").c_str()), -1);
}

// A file past 4 GiB, made without writing it: its size and a seek beyond
// 32 bits must not be cut to their low half.
TEST(FileSeek, SizeAndOffsetsBeyondFourGiB) {
    WinTempDir t;
    const int64_t size = (5LL << 30) + 123;
    const int64_t mark = (4LL << 30) + 10;
    std::string path = t.at("big");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD ignored;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = mark;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "XYZ", 3, &written, nullptr));
    at.QuadPart = size;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);

    file_stat st;
    ASSERT_EQ(path_stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.kind, KIND_FILE);
    EXPECT_EQ(st.size, size);
    int fd = file_open_read(path.c_str());
    ASSERT_GE(fd, 0);
    char buf[4] = "";
    ASSERT_EQ(file_seek(fd, mark), 0);
    ASSERT_EQ(file_read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "XYZ");
    ASSERT_EQ(file_seek(fd, size - 1), 0);
    EXPECT_EQ(file_read(fd, buf, 4), 1);
    EXPECT_EQ(file_read(fd, buf, 4), 0);
    EXPECT_EQ(file_seek(fd, -1), -1);
    file_close(fd);
}

// --- directory search ------------------------------------------------------

std::vector<std::string> search(const std::string &pattern) {
    std::vector<std::string> out;
    find_data fd;
    intptr_t h = find_first(pattern.c_str(), &fd);
    if (h == -1) return out;
    do {
        out.push_back(fd.name);
    } while (find_next(h, &fd) == 0);
    EXPECT_EQ(find_next(h, &fd), -1); // stays at its end
    find_close(h);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FindFirst, ReturnsDotsAndEveryNameThenStops) {
    WinTempDir t;
    t.file("a", "1");
    t.file("long name with spaces.txt", "2");
    t.dir("sub");
    std::vector<std::string> all{".", "..", "a", "long name with spaces.txt", "sub"};
    EXPECT_EQ(search(t.path + "/*"), all);
    EXPECT_EQ(search(t.path + "\\*"), all);
    EXPECT_EQ(search(t.at("sub") + "/*"), (std::vector<std::string>{".", ".."}));
    find_data fd;
    EXPECT_EQ(find_first((t.at("missing") + "/*").c_str(), &fd), -1);
    EXPECT_EQ(find_first((t.path + "/nothing-matches*").c_str(), &fd), -1);
}

// --- time ------------------------------------------------------------------

TEST(Clock, TicksAndTimeValuesAreTheCurrentTime) {
    time_t now = std::time(nullptr);
    uint64_t ticks = clock_ticks_1601();
    int64_t unix_seconds = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
    EXPECT_LE(std::llabs(unix_seconds - static_cast<int64_t>(now)), 2);
    time_val tv;
    get_time(&tv);
    EXPECT_LE(std::llabs(tv.seconds - static_cast<int64_t>(now)), 2);
    EXPECT_GE(tv.microseconds, 0);
    EXPECT_LT(tv.microseconds, 1000000);
}

TEST(Clock, SleepLastsAsLongAsAskedAndTheMonotonicClockSeesIt) {
    uint64_t before = monotonic_ms();
    time_val start, stop;
    get_time(&start);
    sleep_ms(300);
    get_time(&stop);
    uint64_t after = monotonic_ms();
    // The tick clock moves in steps of up to about 16 ms.
    EXPECT_GE(after - before, 300u - 16u);
    EXPECT_LT(after - before, 2000u);
    EXPECT_GE(elapsed_us(stop, start), (300 - 16) * 1000.0);
    uint64_t last = monotonic_ms();
    for (int i = 0; i < 100000; i++) {
        uint64_t t = monotonic_ms();
        ASSERT_GE(t, last);
        last = t;
    }
}

// --- sockets ---------------------------------------------------------------

struct Sockets : testing::Test {
    void SetUp() override { ASSERT_EQ(sock_startup(), 0); }

    // A listening socket on 127.0.0.1's side of the loopback, any port.
    static sock_t listener(int *port) {
        sock_t s = NO_SOCKET;
        *port = 0;
        EXPECT_EQ(tcp_listen(&s, port), 0);
        return s;
    }
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        return a;
    }
    // A connection through listener l: the client's end and the accepted end.
    static void connect_pair(sock_t l, int port, sock_t *client, sock_t *server) {
        *client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        ASSERT_EQ(sock_connect(*client, &a, 5000), 0);
        sockaddr_in peer;
        *server = tcp_accept(l, &peer);
        EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("127.0.0.1"));
    }
};

TEST_F(Sockets, RefusedConnectIsReportedWithTheSystemsText) {
    int port;
    sock_t l = listener(&port);
    sclose(l); // nothing listens there any more
    sock_t s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, NO_SOCKET);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(sock_connect(s, &a, 10000), -1);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    testing::internal::CaptureStderr();
    sock_perror("client: can't bind to local address");
    std::string line = testing::internal::GetCapturedStderr();
    const std::string prefix = "client: can't bind to local address: ";
    ASSERT_GT(line.size(), prefix.size() + 2) << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.find("Socket error"), std::string::npos) << "no system text: " << line;
    // One line: the system's own line break is not passed on.
    EXPECT_EQ(line.find_first_of("\r\n"), line.find_last_not_of("\r\n") + 1) << line;
    // Waiting for a reply on it ends at once and the read gives nothing,
    // as with poll(); the wait must not sit out its limit.
    uint64_t t0 = monotonic_ms();
    EXPECT_EQ(sock_wait_readable(s, 5000), 1);
    char buf[8];
    EXPECT_LE(sock_recv(s, buf, sizeof buf), 0);
    EXPECT_LT(monotonic_ms() - t0, 1000u);
    sclose(s);
}

TEST_F(Sockets, ListeningSocketWaitsUntilAConnectionArrives) {
    int port;
    sock_t l = listener(&port);
    uint64_t t0 = monotonic_ms();
    EXPECT_EQ(sock_wait_readable(l, 200), 0);
    EXPECT_GE(monotonic_ms() - t0, 200u - 16u);
    sock_t c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(sock_connect(c, &a, 5000), 0);
    EXPECT_EQ(sock_wait_readable(l, 5000), 1);
    sclose(c);
    sclose(l);
}

TEST_F(Sockets, ConnectedSocketIsBlockingAgainAndWaitsEnd) {
    int port;
    sock_t l = listener(&port);
    sock_t c, srv;
    ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));

    // Nothing to read: the wait ends at its limit with a time-out cause.
    uint64_t t0 = monotonic_ms();
    EXPECT_EQ(sock_wait_readable(c, 200), 0);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GE(monotonic_ms() - t0, 200u - 16u);

    // A socket left non-blocking would fail at once with WSAEWOULDBLOCK
    // instead of waiting out its receive limit.
    DWORD rcv_ms = 200;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&rcv_ms), sizeof rcv_ms);
    char buf[8];
    EXPECT_EQ(sock_recv(c, buf, sizeof buf), -1);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    ASSERT_EQ(sock_send(srv, "hi", 2), 2);
    EXPECT_EQ(sock_wait_readable(c, 5000), 1);
    ASSERT_EQ(sock_recv(c, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    sclose(srv);
    EXPECT_EQ(sock_wait_readable(c, 5000), 1); // the end of the stream is readable
    EXPECT_EQ(sock_recv(c, buf, sizeof buf), 0);
    sclose(c);
    sclose(l);
    EXPECT_EQ(sock_wait_readable(NO_SOCKET, 10), -1);
}

TEST_F(Sockets, BlockedSendGivesUpAtItsLimit) {
    int port;
    sock_t l = listener(&port);
    sock_t c, srv;
    ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv)); // accepted, never read
    ASSERT_EQ(sock_set_send_timeout(c, 300), 0);
    static char piece[65536];
    uint64_t t0 = monotonic_ms();
    long r = 0;
    for (int i = 0; i < 20000 && r != -1; i++)
        r = sock_send(c, piece, sizeof piece);
    EXPECT_EQ(r, -1) << "the buffers never filled";
    EXPECT_LT(monotonic_ms() - t0, 20000u);
    sclose(srv);
    sclose(c);
    sclose(l);
}

TEST_F(Sockets, SendToAPeerThatResetFailsWithoutEndingTheProcess) {
    int port;
    sock_t l = listener(&port);
    sock_t c, srv;
    ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));
    // Closing with unread bytes resets the connection.
    ASSERT_EQ(sock_send(c, "unread", 6), 6);
    sleep_ms(50);
    sclose(srv);
    static char piece[4096];
    long r = 0;
    for (int i = 0; i < 1000 && r != -1; i++) {
        r = sock_send(c, piece, sizeof piece);
        sleep_ms(1);
    }
    EXPECT_EQ(r, -1);
    sclose(c);
    sclose(l);
}

// The end of a data transfer: our side shuts down its sending half and
// waits for the server to close, which proves the server read everything.
// (A reset instead of the close is not among the cases: wine reports a
// reset met by recv as an orderly end of the stream, so only Windows
// itself could show it.)
TEST_F(Sockets, FinishingASendWaitsForThePeersClose) {
    for (bool peer_closes : {true, false}) {
        int port;
        sock_t l = listener(&port);
        sock_t c, srv;
        ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));
        ASSERT_EQ(sock_send(c, "data", 4), 4);
        char buf[8];
        ASSERT_EQ(sock_recv(srv, buf, sizeof buf), 4);
        if (peer_closes) sclose(srv);
        uint64_t t0 = monotonic_ms();
        EXPECT_EQ(tcp_finish_send(c, 300), peer_closes ? 0 : -1);
        if (!peer_closes) {
            EXPECT_GE(monotonic_ms() - t0, 300u - 16u);
            EXPECT_EQ(sock_recv(srv, buf, sizeof buf), 0); // our side did shut down
            sclose(srv);
        }
        sclose(c);
        sclose(l);
    }
}

TEST_F(Sockets, LookupGivesOctetsFirstFirst) {
    unsigned char ip[4] = {};
    ASSERT_EQ(lookup_ipv4("127.0.0.1", ip), 0);
    EXPECT_EQ(std::vector<int>(ip, ip + 4), (std::vector<int>{127, 0, 0, 1}));
    ASSERT_EQ(lookup_ipv4("10.20.30.40", ip), 0);
    EXPECT_EQ(std::vector<int>(ip, ip + 4), (std::vector<int>{10, 20, 30, 40}));
    EXPECT_EQ(lookup_ipv4("no-such-host.invalid", ip), -1);
}

} // namespace

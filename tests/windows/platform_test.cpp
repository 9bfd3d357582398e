// The Windows platform layer against the real system calls. The socket
// cases talk to 127.0.0.1 only; .ci/windows.sh runs this program inside a
// private network namespace.
#include "ftp/ftp.h"
#include "net/net.h"
#include "platform/platform.h"
#include "state/connection.h"
#include "state/ftpinfo.h"

// The tests check the system's own error codes, so they take Winsock's
// header themselves (before windows.h, which would bring the old one).
#include <winsock2.h>

#include "win_temp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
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

// A sparse file of size bytes, made without writing them, holding bytes at
// offset mark and nothing (zeros) anywhere else.
void make_sparse_file(const std::string &path, int64_t size, int64_t mark,
                      const std::string &bytes) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD ignored;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = mark;
    bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    DWORD written = 0;
    ok = ok && WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
    at.QuadPart = size;
    ok = ok && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    ASSERT_TRUE(ok) << path;
}

// A file past 4 GiB, made without writing it: its size and a seek beyond
// 32 bits must not be cut to their low half.
TEST(FileSeek, SizeAndOffsetsBeyondFourGiB) {
    WinTempDir t;
    const int64_t size = (5LL << 30) + 123;
    const int64_t mark = (4LL << 30) + 10;
    std::string path = t.at("big");
    ASSERT_NO_FATAL_FAILURE(make_sparse_file(path, size, mark, "XYZ"));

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
    // A directory that is not there cannot be read; one that is, may simply hold no match.
    EXPECT_EQ(find_first((t.at("missing") + "/*").c_str(), &fd), FIND_FAILED);
    EXPECT_EQ(find_first((t.path + "/nothing-matches*").c_str(), &fd), -1);
}

// --- time ------------------------------------------------------------------

TEST(Clock, SleepLastsAsLongAsAskedAndTheMonotonicClockSeesIt) {
    uint64_t before = monotonic_ms();
    uint64_t start_us = monotonic_us();
    sleep_ms(300);
    uint64_t stop_us = monotonic_us();
    uint64_t after = monotonic_ms();
    // The tick clock moves in steps of up to about 16 ms.
    EXPECT_GE(after - before, 300u - 16u);
    EXPECT_LT(after - before, 2000u);
    // The rate's clock counts the same sleep in microseconds, and from the
    // same source: the two clocks must not disagree by more than a tick.
    EXPECT_GE(stop_us - start_us, (300u - 16u) * 1000u);
    EXPECT_LT(stop_us - start_us, 2000u * 1000u);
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
    static net_addr loopback() {
        net_addr a;
        a.ip[0] = 127;
        a.ip[3] = 1;
        return a;
    }
    // A connection through listener l: the client's end and the accepted end.
    static void connect_pair(sock_t l, int port, sock_t *client, sock_t *server) {
        *client = sock_tcp_for(4);
        ASSERT_NE(*client, NO_SOCKET);
        ASSERT_EQ(sock_connect_to(*client, loopback(), port, 5000), 0);
        net_addr peer;
        ASSERT_EQ(tcp_accept(l, 5000, &peer, server), 0);
        EXPECT_EQ(std::vector<int>(peer.ip, peer.ip + 4), (std::vector<int>{127, 0, 0, 1}));
    }
};

TEST_F(Sockets, RefusedConnectIsReportedWithTheSystemsText) {
    int port;
    sock_t l = listener(&port);
    sclose(l); // nothing listens there any more
    sock_t s = sock_tcp_for(4);
    ASSERT_NE(s, NO_SOCKET);
    ASSERT_EQ(sock_connect_to(s, loopback(), port, 10000), -1);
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
    sock_t c = sock_tcp_for(4);
    ASSERT_EQ(sock_connect_to(c, loopback(), port, 5000), 0);
    EXPECT_EQ(sock_wait_readable(l, 5000), 1);
    sclose(c);
    sclose(l);
}

// No connection in time, or a socket that cannot accept: the accept fails
// and says so, and the caller goes on (another way to the data).
TEST_F(Sockets, AcceptThatFailsReturnsInsteadOfEndingTheProcess) {
    int port;
    sock_t l = listener(&port);
    net_addr peer;
    sock_t s = 12345;
    uint64_t t0 = monotonic_ms();
    EXPECT_EQ(tcp_accept(l, 200, &peer, &s), -1);
    EXPECT_EQ(s, NO_SOCKET);
    EXPECT_GE(monotonic_ms() - t0, 200u - 16u);
    // A connected socket is readable but listens on nothing: accept itself fails.
    sock_t c, srv;
    ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));
    ASSERT_EQ(sock_send(c, "x", 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tcp_accept(srv, 5000, &peer, &s), -1);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, NO_SOCKET);
    EXPECT_EQ(line.rfind("accept error: ", 0), 0u) << line;
    sclose(srv);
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
// A peer that sends a byte now and then without closing must not stretch
// the wait: it has one deadline, whatever arrives meanwhile.
// (A reset instead of the close is not among the cases: wine reports a
// reset met by recv as an orderly end of the stream, so only Windows
// itself could show it.)
TEST_F(Sockets, FinishingASendWaitsForThePeersClose) {
    enum { CLOSES, STAYS_SILENT, TRICKLES };
    const int limit_ms = 300;
    for (int peer : {CLOSES, STAYS_SILENT, TRICKLES}) {
        SCOPED_TRACE(peer);
        int port;
        sock_t l = listener(&port);
        sock_t c, srv;
        ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));
        ASSERT_EQ(sock_send(c, "data", 4), 4);
        char buf[8];
        ASSERT_EQ(sock_recv(srv, buf, sizeof buf), 4);
        if (peer == CLOSES) sclose(srv);
        std::atomic<bool> stop{false};
        std::thread trickle;
        if (peer == TRICKLES)
            trickle = std::thread([&] {
                while (!stop) { // a byte every 50 ms, for longer than the limit
                    sock_send(srv, "t", 1);
                    sleep_ms(50);
                }
            });
        connection conn;
        conn.sock = c;
        uint64_t t0 = monotonic_ms();
        EXPECT_EQ(tcp_finish_send(conn, limit_ms), peer == CLOSES ? 0 : -1);
        uint64_t took = monotonic_ms() - t0;
        stop = true;
        if (trickle.joinable()) trickle.join();
        if (peer != CLOSES) {
            EXPECT_GE(took, limit_ms - 16u);
            EXPECT_LT(took, limit_ms + 1000u);
            EXPECT_EQ(sock_recv(srv, buf, sizeof buf), 0); // our side did shut down
            sclose(srv);
        }
        conn_close(conn);
        sclose(l);
    }
}

// Everything a file send gives, read until the sender closes.
std::string receive_all(sock_t s) {
    std::string got;
    char buf[65536];
    for (;;) {
        if (sock_wait_readable(s, 10000) != 1) break;
        long n = sock_recv(s, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A range of a file, from several offsets, goes whole and exactly, in
// calls that each return what went; the end of the file has its own value.
TEST_F(Sockets, FileSendGivesTheRangeFromItsOffset) {
    WinTempDir t;
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    t.file("f", bytes);
    for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{131072 + 5}, int64_t{299999}}) {
        int port;
        sock_t l = listener(&port);
        sock_t c, srv;
        ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));
        int fd = file_open_read(t.at("f").c_str());
        ASSERT_GE(fd, 0);
        int64_t at = offset;
        for (;;) {
            int64_t n = sock_send_file(c, fd, at, INT64_MAX - at, 5000);
            if (n == SEND_FILE_END) break;
            ASSERT_GT(n, 0) << at;
            at += n;
        }
        EXPECT_EQ(at, 300000);
        EXPECT_EQ(sock_send_file(c, fd, 400000, 10, 5000), SEND_FILE_END);
        file_close(fd);
        sclose(c);
        EXPECT_TRUE(receive_all(srv) == bytes.substr(static_cast<size_t>(offset))) << offset;
        sclose(srv);
        sclose(l);
    }
}

// 64-bit offsets: the last bytes of a sparse 5 GiB file, from past 4 GiB.
TEST_F(Sockets, FileSendFromBeyondFourGiB) {
    WinTempDir t;
    const int64_t size = (5LL << 30) + 123, mark = size - 5;
    std::string path = t.at("big");
    ASSERT_NO_FATAL_FAILURE(make_sparse_file(path, size, mark, "VWXYZ"));
    int port;
    sock_t l = listener(&port);
    sock_t c, srv;
    ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));
    int fd = file_open_read(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_send_file(c, fd, mark - 2, 100, 5000), 7);
    EXPECT_EQ(sock_send_file(c, fd, size, 100, 5000), SEND_FILE_END);
    file_close(fd);
    sclose(c);
    EXPECT_EQ(receive_all(srv), std::string("\0\0VWXYZ", 7));
    sclose(srv);
    sclose(l);
}

// A peer that never reads: once the buffers are full a send waits out its
// time and reports that nothing went, which is no failure of the socket.
TEST_F(Sockets, FileSendToAPeerThatNeverReadsWaitsItsTime) {
    WinTempDir t;
    t.file("f", std::string(1 << 20, 'q'));
    int port;
    sock_t l = listener(&port);
    sock_t c, srv;
    ASSERT_NO_FATAL_FAILURE(connect_pair(l, port, &c, &srv));
    int fd = file_open_read(t.at("f").c_str());
    ASSERT_GE(fd, 0);
    int64_t n = 1, calls = 0;
    uint64_t t0 = monotonic_ms(), last = t0;
    for (; n > 0 && calls < 100000; calls++) {
        last = monotonic_ms();
        n = sock_send_file(c, fd, 0, 1 << 20, 300); // the same range, for ever
    }
    EXPECT_EQ(n, 0) << "the buffers never filled";
    EXPECT_GE(monotonic_ms() - last, 300u - 16u);
    EXPECT_LT(monotonic_ms() - t0, 20000u);
    // The platform layer does not ask Winsock what the peer took.
    EXPECT_EQ(sock_unacked(c), -1);
    file_close(fd);
    sclose(srv);
    sclose(c);
    sclose(l);
}

// Sessions side by side stat and open their files at the same time; each
// must see its own file. Paths beyond MAX_PATH are the ones converted in
// the layer's own buffers; long ones keep each conversion under way long
// enough for a shared buffer to be caught.
struct stat_probe {
    std::string path;
    int64_t size = 0;
    int wrong = 0;
};

void stat_thread(void *p) {
    auto *t = static_cast<stat_probe *>(p);
    for (int i = 0; i < 2000; i++) {
        file_stat st{KIND_OTHER, -1};
        if (path_stat(t->path.c_str(), &st) != 0 || st.size != t->size) t->wrong++;
        int fd = file_open_read(t->path.c_str());
        if (fd < 0) {
            t->wrong++;
            continue;
        }
        char buf[8192];
        long got = 0, n;
        while ((n = file_read(fd, buf + got, sizeof buf - static_cast<size_t>(got))) > 0)
            got += n;
        if (got != t->size) t->wrong++;
        file_close(fd);
    }
}

// Wide calls take "\\?\" paths of any length; the names here are ASCII.
std::wstring long_form(const std::string &path) {
    return L"\\\\?\\" + std::wstring(path.begin(), path.end());
}

TEST(Threads, EachSeesItsOwnFileAtTheSameTime) {
    WinTempDir t;
    std::string deep = t.path;
    while (deep.size() < 2000) {
        deep += "\\" + std::string(40, 'd');
        ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS)
            << deep;
    }
    stat_probe probes[4];
    for (int i = 0; i < 4; i++) {
        probes[i].size = 1000 * (i + 1);
        probes[i].path = deep + "\\f" + std::to_string(i);
        HANDLE h = CreateFileW(long_form(probes[i].path).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << probes[i].path;
        std::string bytes(static_cast<size_t>(probes[i].size), 'x');
        DWORD wrote = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
        CloseHandle(h);
        ASSERT_EQ(wrote, bytes.size());
    }
    thread_handle handles[4];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(thread_start(stat_thread, &probes[i], &handles[i]), 0);
    for (auto &h : handles)
        thread_join(h);
    for (const auto &p : probes)
        EXPECT_EQ(p.wrong, 0) << p.path;
    for (int i = 0; i < 4; i++)
        DeleteFileW(long_form(probes[i].path).c_str());
    for (std::string d = deep; d.size() > t.path.size(); d.resize(d.rfind('\\')))
        RemoveDirectoryW(long_form(d).c_str());
}

// The netrc lives in the profile; its access list is not read as mode bits.
TEST(Home, ProfileAndNetrcNames) {
    const char *home = home_dir();
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, std::getenv("USERPROFILE"));
    EXPECT_STREQ(NETRC_NAMES[0], ".netrc");
    EXPECT_STREQ(NETRC_NAMES[1], "_netrc");
    EXPECT_EQ(file_others_may_read("C:\\no\\such\\file"), -1);
}

} // namespace

// --- the run's log and the console ----------------------------------------------

namespace {

// Two handles appending to one file at once, as two runs logging to one
// file do: every line lands whole, none over another, after what was there.
TEST(AppendLog, LinesFromTwoHandlesAtOnceLandWhole) {
    WinTempDir t;
    t.file("run.log", "earlier\n");
    std::string path = t.at("run.log");
    constexpr int LINES = 400;
    auto writer = [&](char c) {
        int fd = file_open_append(path.c_str());
        ASSERT_NE(fd, -1);
        std::string line(100, c);
        line += '\n';
        for (int i = 0; i < LINES; i++)
            ASSERT_EQ(append_write(fd, line.data(), line.size()), 0);
        file_close(fd);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::ifstream in(path, std::ios::binary);
    std::string l;
    std::getline(in, l);
    EXPECT_EQ(l, "earlier");
    int count[2] = {0, 0};
    while (std::getline(in, l)) {
        ASSERT_EQ(l.size(), 100u);
        ASSERT_TRUE(l == std::string(100, 'a') || l == std::string(100, 'b')) << l;
        count[l[0] - 'a']++;
    }
    EXPECT_EQ(count[0], LINES);
    EXPECT_EQ(count[1], LINES);
}

TEST(AppendLog, AFileThatCannotBeMadeIsRefused) {
    WinTempDir t;
    EXPECT_EQ(file_open_append(t.at("missing-dir\\run.log").c_str()), -1);
}

// Standard output here is a pipe or a file: no console to redraw a line
// on, and no width; the clock is the system's.
TEST(Console, NoTerminalBehindAPipe) {
    EXPECT_FALSE(stdout_is_terminal());
    EXPECT_EQ(terminal_width(), 0);
    // 2027 or later, and before 2100: the clock is taken from 1970, not 1601.
    EXPECT_GT(wall_clock_ms(), INT64_C(1798761600000));
    EXPECT_LT(wall_clock_ms(), INT64_C(4102444800000));
    const char note[] = "\r\n";
    interrupt_note(note, 2); // installs the console handler without a console
}

} // namespace

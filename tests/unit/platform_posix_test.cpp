// Sending a range of a file to a socket (src/platform/platform_posix.cpp):
// the system's own path and the large-block copy it falls back to, each
// against a loopback peer; and a non-blocking socket's mode and errors.
#include "harness/servers.h"
#include "platform/platform.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ios>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dorv::test {
namespace {

using send_fn = int64_t (*)(sock_t, int, int64_t, int64_t, int);

struct way {
    const char *name;
    send_fn send;
};

const way WAYS[] = {{"system", sock_send_file},
                    {"system, far peer", sock_send_file_far},
                    {"copy", sock_send_file_copy}};

std::string receive_all(int s) {
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Sends [offset, end of file) in as many calls as it takes; the end offset.
int64_t send_rest(send_fn send, int sock, int fd, int64_t offset) {
    for (;;) {
        int64_t n = send(sock, fd, offset, INT64_MAX - offset, 5000);
        if (n <= 0) return n == SEND_FILE_END ? offset : -1;
        offset += n;
    }
}

// Every offset gives exactly the bytes from there on; the file's read
// position is not what the calls go by; past the end there is nothing.
TEST(SockSendFile, TheRangeFromEachOffsetArrivesExactly) {
    std::string dir = make_temp_dir("dorv-sendfile-");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/f", bytes = random_bytes(1000003, 5);
    ASSERT_EQ(write_file(path, bytes), 0);
    for (const way &w : WAYS) {
        for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{131072}, int64_t{1000002}}) {
            int c, s;
            ASSERT_NO_FATAL_FAILURE(connected_pair(&c, &s));
            int fd = file_open_read(path.c_str());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(file_seek(fd, 77), 0); // a read position the calls must ignore
            EXPECT_EQ(send_rest(w.send, c, fd, offset), 1000003) << w.name << " " << offset;
            EXPECT_EQ(w.send(c, fd, 1000003, 10, 1000), SEND_FILE_END) << w.name;
            EXPECT_EQ(w.send(c, fd, 5000000, 10, 1000), SEND_FILE_END) << w.name;
            EXPECT_EQ(w.send(c, fd, -1, 10, 1000), -1) << w.name;
            file_close(fd);
            ::close(c);
            EXPECT_TRUE(receive_all(s) == bytes.substr(static_cast<size_t>(offset)))
                << w.name << " " << offset;
            ::close(s);
        }
    }
    remove_tree(dir);
}

// A file whose pages the kernel will not hand to a socket (sendfile gives
// EINVAL for it): the same call sends it through the copy instead.
TEST(SockSendFile, AFileTheKernelRefusesGoesByTheCopy) {
    const char *path = "/proc/self/environ"; // fixed for the life of this process
    int fd = file_open_read(path);
    ASSERT_GE(fd, 0);
    char probe[16];
    int c, s;
    ASSERT_NO_FATAL_FAILURE(connected_pair(&c, &s));
    off_t off = 0;
    ssize_t direct = ::sendfile(c, fd, &off, sizeof probe);
    if (direct != -1 || errno != EINVAL) {
        ::close(c);
        ::close(s);
        file_close(fd);
        GTEST_SKIP() << path << " can be sent directly here";
    }
    std::string want;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(want.size()))) > 0;)
        want.append(buf, static_cast<size_t>(n));
    ASSERT_GT(want.size(), 5u);
    EXPECT_EQ(send_rest(sock_send_file, c, fd, 5), static_cast<int64_t>(want.size()));
    file_close(fd);
    ::close(c);
    EXPECT_EQ(receive_all(s), want.substr(5));
    ::close(s);
}

// 64-bit offsets in every call: the end of a sparse 5 GiB file, sent from
// just before it and from past 4 GiB.
TEST(SockSendFile, OffsetsBeyondFourGibibytes) {
    std::string dir = make_temp_dir("dorv-sendfile-");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/big";
    const int64_t size = (5LL << 30) + 123;
    int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(wfd, 0);
    ASSERT_EQ(::pwrite(wfd, "VWXYZ", 5, size - 5), 5);
    ::close(wfd);
    for (const way &w : WAYS) {
        int c, s;
        ASSERT_NO_FATAL_FAILURE(connected_pair(&c, &s));
        int fd = file_open_read(path.c_str());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(send_rest(w.send, c, fd, size - 7), size) << w.name;
        file_close(fd);
        ::close(c);
        EXPECT_EQ(receive_all(s), std::string("\0\0VWXYZ", 7)) << w.name;
        ::close(s);
    }
    remove_tree(dir);
}

// A peer that never reads: once the buffers are full a call waits out its
// time and says nothing went (0), which is not a failed socket; the bytes
// the system took and the peer did not acknowledge are all in the queue.
TEST(SockSendFile, APeerThatNeverReadsMakesACallWaitItsTime) {
    std::string dir = make_temp_dir("dorv-sendfile-");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/f";
    ASSERT_EQ(write_file(path, random_bytes(16 << 20, 9)), 0);
    for (const way &w : WAYS) {
        int c, s;
        ASSERT_NO_FATAL_FAILURE(connected_pair(&c, &s));
        int rcv = 64 * 1024;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        int fd = file_open_read(path.c_str());
        ASSERT_GE(fd, 0);
        int64_t at = 0, n = 1;
        uint64_t last = monotonic_ms();
        while (n > 0) {
            last = monotonic_ms();
            n = w.send(c, fd, at, INT64_MAX - at, 300);
            if (n > 0) at += n;
        }
        uint64_t waited = monotonic_ms() - last;
        EXPECT_EQ(n, 0) << w.name << " after " << at << " bytes";
        EXPECT_GE(waited, 290u) << w.name;
        EXPECT_LE(waited, 600u) << w.name;
        int64_t queued = sock_unacked(c);
        EXPECT_GT(queued, 0) << w.name;
        EXPECT_LE(queued, at) << w.name;
        file_close(fd);
        // A reset ends the queue: nothing more will move.
        linger hard{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(s);
        pollfd p{c, POLLIN, 0};
        ::poll(&p, 1, 1000);
        EXPECT_EQ(sock_unacked(c), -1) << w.name;
        fd = file_open_read(path.c_str());
        EXPECT_EQ(w.send(c, fd, 0, 100, 300), -1) << w.name;
        file_close(fd);
        ::close(c);
    }
    remove_tree(dir);
}

// Behind a peer that keeps reading, the system way keeps the socket's
// queue of bytes not yet sent short (a 16 KiB limit plus the segment being
// filled, 64 KiB on loopback) rather than filling the whole send buffer;
// the rest waits in the file. Every byte still arrives, in order.
TEST(SockSendFile, LittleWaitsUnsentInTheSocketBehindAReadingPeer) {
    std::string dir = make_temp_dir("dorv-sendfile-");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/f", bytes = random_bytes(32 << 20, 11);
    ASSERT_EQ(write_file(path, bytes), 0);
    int c, s;
    ASSERT_NO_FATAL_FAILURE(connected_pair(&c, &s));
    int fd = file_open_read(path.c_str());
    ASSERT_GE(fd, 0);
    std::string got;
    std::thread reader([&] { got = receive_all(s); });
    std::vector<int> unsent;
    int64_t at = 0, n;
    while ((n = sock_send_file(c, fd, at, INT64_MAX - at, 5000)) > 0) {
        at += n;
        int q = -1;
        if (::ioctl(c, SIOCOUTQNSD, &q) != 0) {
            ADD_FAILURE() << "SIOCOUTQNSD: errno " << errno;
            break;
        }
        unsent.push_back(q);
    }
    EXPECT_EQ(n, SEND_FILE_END) << "after " << at << " bytes";
    file_close(fd);
    ::close(c);
    reader.join();
    ::close(s);
    EXPECT_TRUE(got == bytes);
    // The median: a reader the scheduler holds up for a while lets the
    // queue grow, as it should, now and then.
    ASSERT_FALSE(unsent.empty());
    std::sort(unsent.begin(), unsent.end());
    EXPECT_LE(unsent[unsent.size() / 2], 128 * 1024) << unsent.size() << " calls";
    remove_tree(dir);
}

// A non-blocking socket: the mode it had is told for giving it back; a
// call that only would have waited is told from one that failed, and the
// system's words for either leave the error for the next look.
TEST(SockNonblocking, WouldBlockToldFromAFailureAndTheModeGivenBack) {
    int c = -1, s = -1;
    ASSERT_NO_FATAL_FAILURE(connected_pair(&c, &s));
    EXPECT_EQ(sock_set_nonblocking(c, true), 0);
    EXPECT_NE(::fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(sock_set_nonblocking(c, true), 1);
    char buf[16];
    ASSERT_EQ(sock_recv(c, buf, sizeof buf), -1);
    EXPECT_TRUE(sock_would_block());
    char words[200];
    sock_error_text(words, sizeof words);
    EXPECT_STREQ(words, std::strerror(EAGAIN));
    EXPECT_TRUE(sock_would_block()) << "the error is still there to look at";

    // Bytes the peer never read make its close a reset.
    ASSERT_EQ(sock_send(c, "unread", 6), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    linger l{1, 0};
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    ::close(s);
    ASSERT_EQ(sock_wait_readable(c, 2000), 1);
    ASSERT_EQ(sock_recv(c, buf, sizeof buf), -1);
    EXPECT_FALSE(sock_would_block());
    sock_error_text(words, 8); // cut to the room given
    EXPECT_EQ(std::string(words), std::string(std::strerror(ECONNRESET)).substr(0, 7));

    EXPECT_EQ(sock_set_nonblocking(c, false), 1);
    EXPECT_EQ(::fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(sock_set_nonblocking(NO_SOCKET, true), -1);
    ::close(c);
}

// --- addresses, the netrc's permissions, the arguments others see ----------

// A link-local address keeps the interface it is reached through, and an
// address in brackets is no address (the forms every system reads alike
// are in platform_common_test.cpp; wine's resolver takes the brackets).
TEST(Addresses, LinkLocalKeepsItsInterfaceAndBracketsAreNoAddress) {
    net_addr a;
    EXPECT_EQ(addr_from_text("[::1]", &a), -1);
    ASSERT_EQ(addr_from_text("fe80::1%lo", &a), 0);
    EXPECT_EQ(a.family, 6);
    char text[ADDR_TEXT_ROOM];
    addr_to_text(a, text);
    EXPECT_STREQ(text, "fe80::1%lo");
    net_addr found[HOST_ADDRS_MAX];
    ASSERT_EQ(lookup_host("fe80::1%lo", found, HOST_ADDRS_MAX), 1);
    EXPECT_TRUE(same_addr(found[0], a));
}

TEST(FileOthersMayRead, ByTheModeBits) {
    std::string dir = make_temp_dir("dorv-mode-");
    ASSERT_FALSE(dir.empty());
    std::string f = dir + "/netrc";
    ASSERT_EQ(write_file(f, "x"), 0);
    for (auto [mode, expected] :
         {std::pair{0600, 0}, {0400, 0}, {0640, 1}, {0604, 1}, {0700, 0}, {0620, 0}, {0644, 1}}) {
        ASSERT_EQ(::chmod(f.c_str(), static_cast<mode_t>(mode)), 0);
        EXPECT_EQ(file_others_may_read(f.c_str()), expected) << std::oct << mode;
    }
    EXPECT_EQ(file_others_may_read((dir + "/none").c_str()), -1);
    remove_tree(dir);
}

// An argument vector laid out as the kernel lays it out: one block, each
// argument ended by a NUL.
struct arg_block {
    std::vector<char> bytes;
    std::vector<char *> argv;
    explicit arg_block(const std::vector<std::string> &args) {
        for (const auto &a : args)
            bytes.insert(bytes.end(), a.c_str(), a.c_str() + a.size() + 1);
        size_t at = 0;
        for (const auto &a : args) {
            argv.push_back(bytes.data() + at);
            at += a.size() + 1;
        }
    }
    int argc() { return static_cast<int>(argv.size()); }
    // What /proc shows: up to the first NUL when the block's last byte is
    // not one, else the whole block.
    std::string shown() const {
        if (bytes.back() != '\0') return std::string(bytes.data());
        return std::string(bytes.begin(), bytes.end());
    }
};

// What others see is rewritten; what the program reads stays, so values
// it keeps pointers to (patterns of -x) are still there.
TEST(ConcealArguments, EachSecretBecomesOneStar) {
    {
        arg_block b({"dorv", "-u", "a", "-p", "secret", "-h", "h", "-x", "*.tmp"});
        args_make_private(b.argc(), b.argv.data());
        ASSERT_NE(b.argv[0], b.bytes.data()) << "argv now points at a copy of its own";
        const char *kept = b.argv[8];
        args_star(b.argv[4]);
        EXPECT_EQ(std::string(b.bytes.data() + 13), "******") << "starred where others see it";
        EXPECT_STREQ(b.argv[4], "******") << "and in argv";
        const char *secrets[] = {b.argv[4]};
        conceal_arguments(b.argc(), b.argv.data(), secrets, 1);
        EXPECT_EQ(b.shown(), "dorv -u a -p * -h h -x *.tmp");
        EXPECT_EQ(b.bytes.size(), 34u); // the block itself keeps its size
        EXPECT_STREQ(kept, "*.tmp");
        EXPECT_STREQ(b.argv[5], "-h");
    }
    {
        // Grouped with its option, and two of them.
        arg_block b({"dorv", "-p***", "-x", "-p", "**********"});
        args_make_private(b.argc(), b.argv.data());
        const char *secrets[] = {b.argv[1] + 2, b.argv[4]};
        conceal_arguments(b.argc(), b.argv.data(), secrets, 2);
        EXPECT_EQ(b.shown(), "dorv -p* -x -p *");
    }
    {
        // A secret of one character leaves nothing to shorten: the text
        // stands as written, the NULs turned to blanks but the last.
        arg_block b({"dorv", "-p", "*"});
        args_make_private(b.argc(), b.argv.data());
        const char *secrets[] = {b.argv[2]};
        conceal_arguments(b.argc(), b.argv.data(), secrets, 1);
        EXPECT_EQ(b.shown(), std::string("dorv -p *") + '\0');
    }
    {
        // Arguments that are not one block are left alone.
        std::string a0 = "dorv", a1 = "-p", a2 = "****";
        char *argv[] = {a0.data(), a1.data(), a2.data()};
        args_make_private(3, argv);
        EXPECT_EQ(argv[0], a0.data());
        const char *secrets[] = {argv[2]};
        conceal_arguments(3, argv, secrets, 1);
        EXPECT_EQ(a0 + a1 + a2, "dorv-p****");
    }
}

} // namespace
} // namespace dorv::test

// The private network namespace every test case runs in: loopback alone,
// with port 21 and the rest of 127.0.0.0/8 free to bind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace dorv::test {
namespace {

sockaddr_in addr_of(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(Netns, PrivateLoopbackWithPort21) {
    // A fresh network namespace has exactly one interface.
    std::ifstream dev("/proc/net/dev");
    std::string line, names;
    for (int i = 0; std::getline(dev, line); i++)
        if (i >= 2) names += line.substr(0, line.find(':')) + ";";
    EXPECT_EQ(names.substr(names.find_first_not_of(' ')), "lo;");

    // Port 21 needs root in the namespace's user namespace, and the rest of
    // 127.0.0.0/8 is there for third-party addresses.
    for (const char *ip : {"127.0.0.1", "127.0.0.2"}) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_NE(fd, -1);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addr_of(ip, 21);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << ip;
        EXPECT_EQ(::listen(fd, 1), 0) << ip;
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << ip;
        ::close(c);
        ::close(fd);
    }
}

} // namespace
} // namespace dorv::test

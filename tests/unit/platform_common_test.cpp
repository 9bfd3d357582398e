// The platform layer's promises that hold the same on every system, run
// by the Linux tests and, cross-built, by the Windows tests under wine:
// threads with records of their own, and addresses as text both ways.
#include "platform/platform.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace dorv;

namespace {

// Sessions on threads of their own: each thread runs its function with its
// argument, the join waits for it, and each has a record of its own.
struct thread_probe {
    std::atomic<int> *ran;
    int seen_session = -1; // the thread's own record, before it set its own
};

void probe_thread(void *p) {
    auto *t = static_cast<thread_probe *>(p);
    t->seen_session = ftpinfo.session.session_no;
    ftpinfo.session.session_no = 99;
    sleep_ms(20);
    t->ran->fetch_add(1);
}

TEST(Threads, EachRunsItsFunctionAndTheJoinWaitsForIt) {
    std::atomic<int> ran{0};
    ftpinfo.session.session_no = 7;
    thread_probe probes[4];
    thread_handle handles[4];
    for (int i = 0; i < 4; i++) {
        probes[i].ran = &ran;
        ASSERT_EQ(thread_start(probe_thread, &probes[i], &handles[i]), 0);
    }
    for (auto &h : handles)
        thread_join(h);
    EXPECT_EQ(ran.load(), 4);
    for (const auto &p : probes)
        EXPECT_EQ(p.seen_session, 0) << "a thread saw another thread's record";
    EXPECT_EQ(ftpinfo.session.session_no, 7);
    ftpinfo.session.session_no = 0;
}

// Numeric addresses of both families, as text both ways and through the
// resolver, which hands a literal back as it is, octets first octet first.
TEST(Addresses, TextBothWaysAndLookup) {
    ASSERT_EQ(sock_startup(), 0);
    const struct {
        const char *text, *shown;
        int family;
        std::vector<int> first; // the first four octets
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", 4, {127, 0, 0, 1}},
        {"10.20.30.40", "10.20.30.40", 4, {10, 20, 30, 40}},
        {"192.0.2.255", "192.0.2.255", 4, {192, 0, 2, 255}},
        {"::1", "::1", 6, {0, 0, 0, 0}},
        {"2001:DB8:0:0:0:0:0:10", "2001:db8::10", 6, {0x20, 0x01, 0x0d, 0xb8}},
        {"::ffff:10.0.0.7", "::ffff:10.0.0.7", 6, {0, 0, 0, 0}},
    };
    for (const auto &r : rows) {
        net_addr a;
        ASSERT_EQ(addr_from_text(r.text, &a), 0) << r.text;
        EXPECT_EQ(a.family, r.family) << r.text;
        EXPECT_EQ(std::vector<int>(a.ip, a.ip + 4), r.first) << r.text;
        char text[ADDR_TEXT_ROOM];
        addr_to_text(a, text);
        EXPECT_STREQ(text, r.shown);
        net_addr found[HOST_ADDRS_MAX];
        ASSERT_EQ(lookup_host(r.text, found, HOST_ADDRS_MAX), 1) << r.text;
        EXPECT_TRUE(same_addr(found[0], a)) << r.text;
    }
    net_addr a;
    for (const char *bad : {"", "1::2::3", "256.0.0.1", "localhost", "::1 "})
        EXPECT_EQ(addr_from_text(bad, &a), -1) << bad;
    net_addr v4, v6;
    ASSERT_EQ(addr_from_text("0.0.0.1", &v4), 0);
    ASSERT_EQ(addr_from_text("::1", &v6), 0);
    EXPECT_FALSE(same_addr(v4, v6)); // the same last octet, another family
    net_addr found[HOST_ADDRS_MAX];
    EXPECT_EQ(lookup_host("no-such-host.invalid", found, HOST_ADDRS_MAX), -1);
}

} // namespace

// What the TLS backends share (src/platform/tls_common.cpp): the outcome
// record and its texts, the fingerprint's text, the wait for the socket and
// the wait for the server's end after both TLS closes, on a loopback pair.
#include "harness/servers.h"
#include "platform/tls_common.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace dorv::test {
namespace {

// The separator ": " appears only when words follow it: null and empty words both leave the bare
// what. Clearing must reset the kind and the text alike, so that one record can serve several
// calls.
TEST(TlsRecord, WhatThenTheWordsWhenThereAreAny) {
    struct row {
        tls_fail kind;
        const char *what, *words, *text;
    };
    const row rows[] = {
        {TLS_FAIL_NET, "TLS send", "timed out", "TLS send: timed out"},
        {TLS_FAIL_NET, "TLS close", nullptr, "TLS close"},
        {TLS_FAIL_VERIFY, "TLS handshake: cannot set up", "", "TLS handshake: cannot set up"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        tls_status st;
        tls_record(st, r.kind, r.what, r.words);
        EXPECT_EQ(st.kind, r.kind);
        EXPECT_STREQ(st.text, r.text);
        tls_clear(st);
        EXPECT_EQ(st.kind, TLS_FAIL_NONE);
        EXPECT_STREQ(st.text, "");
    }
}

// The what alone is three times the room, so the words never fit. What remains is TLS_TEXT_ROOM -
// 1 characters and the terminator.
TEST(TlsRecord, AReasonLongerThanTheRoomIsCutNotOverrun) {
    tls_status st;
    std::string what(3 * TLS_TEXT_ROOM, 'w');
    tls_record(st, TLS_FAIL_NET, what.c_str(), "words");
    EXPECT_EQ(std::string(st.text), what.substr(0, TLS_TEXT_ROOM - 1));
}

TEST(TlsRecord, TrustAndCertificateFailuresAreVerifyFailures) {
    struct row {
        const char *ca_file, *text;
    };
    const row rows[] = {
        {"/etc/dorv/ca.pem", "cannot load the trusted certificates of /etc/dorv/ca.pem"},
        {"", "cannot load the trusted certificates"},
        {nullptr, "cannot load the trusted certificates"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        tls_status st;
        tls_record_no_trust(st, r.ca_file);
        EXPECT_EQ(st.kind, TLS_FAIL_VERIFY);
        EXPECT_STREQ(st.text, r.text);
    }
    tls_status st;
    tls_record_untrusted(st, "ftp.example.org", "certificate has expired");
    EXPECT_EQ(st.kind, TLS_FAIL_VERIFY);
    EXPECT_STREQ(st.text,
                 "the server's certificate is not trusted for ftp.example.org: certificate has "
                 "expired");
}

// n bytes need 3n of room: 2n digits, n - 1 colons and the terminator. Five bytes take 10 + 4 + 1
// = 15, so 15 passes and 14 is refused outright instead of being cut short.
TEST(TlsFingerprintText, PairsOfUpperCaseHexSeparatedByColons) {
    const unsigned char md[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
    struct row {
        size_t len, room;
        int result;
        const char *text;
    };
    const row rows[] = {
        {1, 3, 0, "00"},
        {2, 6, 0, "00:0F"},
        {5, 15, 0, "00:0F:A0:FF:5C"},
        {5, 64, 0, "00:0F:A0:FF:5C"},
        {5, 14, -1, ""}, // one short of the terminator's room
        {0, 64, -1, ""}, // no digest at all
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.len << " bytes, room " << r.room);
        char out[64] = "";
        EXPECT_EQ(tls_fingerprint_text(md, r.len, out, r.room), r.result);
        // After a refusal the content of out is not compared; the empty text in those rows is only
        // a filler.
        if (r.result == 0) {
            EXPECT_STREQ(out, r.text);
        }
    }
}

TEST(TlsFingerprintText, ASha256DigestFillsNinetySixBytes) {
    unsigned char md[32];
    // The cast keeps the low eight bits: from i = 29 on the product passes 255, and 29 * 9 = 261
    // becomes 5.
    for (size_t i = 0; i < sizeof md; i++)
        md[i] = static_cast<unsigned char>(i * 9);
    char out[96];
    ASSERT_EQ(tls_fingerprint_text(md, sizeof md, out, sizeof out), 0);
    EXPECT_EQ(std::string(out).size(), 95u);
    EXPECT_EQ(std::string(out).substr(0, 12), "00:09:12:1B:");
    EXPECT_EQ(tls_fingerprint_text(md, sizeof md, out, sizeof out - 1), -1);
}

// Owns both descriptors, so an ASSERT that leaves a test early still closes them. A test that
// closes one itself must set it to -1, or the destructor would close that number a second time.
struct socket_pair {
    int client = -1, server = -1;
    ~socket_pair() {
        if (client != -1) ::close(client);
        if (server != -1) ::close(server);
    }
};

long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

// tls_wait gives 1 for ready, 0 when the deadline passes and -1 on failure; the last two also
// record a TLS_FAIL_NET whose text starts with the given what.
TEST(TlsWait, ReadyAtOnceOrTheBoundRecordedAsTheFailureOfWhat) {
    socket_pair p;
    ASSERT_NO_FATAL_FAILURE(connected_pair(&p.client, &p.server));
    tls_status st;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tls_wait(p.client, false, deadline_in(150), "TLS receive", st), 0);
    EXPECT_GE(ms_since(t0), 140);
    EXPECT_EQ(st.kind, TLS_FAIL_NET);
    EXPECT_STREQ(st.text, "TLS receive: timed out");

    // The timeout above left a failure in st. Without clearing it, the check for TLS_FAIL_NONE
    // below could not show that a successful wait records nothing.
    tls_clear(st);
    ASSERT_EQ(::write(p.server, "x", 1), 1);
    EXPECT_EQ(tls_wait(p.client, false, deadline_in(2000), "TLS receive", st), 1);
    EXPECT_EQ(tls_wait(p.client, true, deadline_in(2000), "TLS send", st), 1);
    EXPECT_EQ(st.kind, TLS_FAIL_NONE);

    EXPECT_EQ(tls_wait(NO_SOCKET, false, deadline_in(2000), "TLS close", st), -1);
    EXPECT_EQ(st.kind, TLS_FAIL_NET);
    // rfind with position 0 matches only at the start, which leaves the reason after the prefix
    // open.
    EXPECT_EQ(std::string(st.text).rfind("TLS close: ", 0), 0u) << st.text;
}

// The server's end after both TLS closes, by how the server ends: only an
// orderly close counts; each other way is told apart, and none holds the
// wait past its bound.
TEST(TlsAwaitEnd, OnlyAnOrderlyCloseIsTheEnd) {
    enum how { CLOSES, RESETS, STAYS_OPEN, FLOODS };
    struct row {
        const char *name;
        how server;
        int result;
        const char *text;
    };
    const row rows[] = {
        {"closes", CLOSES, 0, ""},
        {"resets", RESETS, -1, "TLS close: Connection reset by peer"},
        {"stays open", STAYS_OPEN, -1, "TLS close: timed out"},
        {"floods", FLOODS, -1, "TLS close: the server went on sending"},
    };
    constexpr int BOUND_MS = 300;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        socket_pair p;
        ASSERT_NO_FATAL_FAILURE(connected_pair(&p.client, &p.server));
        std::atomic<bool> stop{false};
        std::thread flood;
        switch (r.server) {
        case CLOSES:
            ASSERT_EQ(::write(p.server, "bye", 3), 3); // read and dropped first
            ::close(p.server);
            p.server = -1;
            break;
        case RESETS: {
            // Bytes the server never read make its close a reset.
            ASSERT_EQ(::write(p.client, "unread", 6), 6);
            // Gives the bytes time to arrive, so that they are already waiting unread when the
            // server closes.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Lingering on with zero seconds makes close drop the connection with a reset at once.
            linger l{1, 0};
            ASSERT_EQ(::setsockopt(p.server, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
            ::close(p.server);
            p.server = -1;
            break;
        }
        case STAYS_OPEN:
            break;
        case FLOODS: {
            // A full socket gives the sender back every 50 ms to look at stop.
            timeval tv{0, 50 * 1000};
            ASSERT_EQ(::setsockopt(p.server, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
            // The thread uses p and stop by reference, so it has to be joined before either goes
            // out of scope at the end of the row.
            flood = std::thread([&] {
                char block[4096] = {};
                while (!stop)
                    ::send(p.server, block, sizeof block, MSG_NOSIGNAL);
            });
            break;
        }
        }
        tls_status st;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tls_await_end(p.client, deadline_in(BOUND_MS), st), r.result);
        // Taken before the join, which may last up to another 50 ms while a blocked send runs out.
        long took = ms_since(t0);
        stop = true;
        if (flood.joinable()) flood.join();
        EXPECT_STREQ(st.text, r.text);
        EXPECT_EQ(st.kind, r.result == 0 ? TLS_FAIL_NONE : TLS_FAIL_NET);
        EXPECT_LT(took, BOUND_MS + 1000);
        // These two servers never end the connection, so only the deadline can finish the wait. A
        // flood must not end it early either, though data keeps arriving. The 10 ms allow for
        // rounding; the other two rows may return at once.
        if (r.server == STAYS_OPEN || r.server == FLOODS) {
            EXPECT_GE(took, BOUND_MS - 10);
        }
    }
}

} // namespace
} // namespace dorv::test

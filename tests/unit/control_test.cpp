// The control channel (src/ftp/control.cpp): command lines, the trace of
// what is sent, whole replies within their bound, and the exchange.
#include "ftp/ftp.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace dorv;

namespace {

struct Pair {
    int ours, theirs;
    connection conn{}; // our end, as the FTP steps see a connection
    // The checks here are EXPECT and not ASSERT because a fatal assertion returns from its
    // function, which a constructor cannot do with a value. SOCK_STREAM keeps no message borders,
    // so replies sent together reach the reader as one run of bytes.
    explicit Pair(int type = SOCK_STREAM) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
        ours = sv[0];
        theirs = sv[1];
        conn.sock = ours;
    }
    ~Pair() {
        close(ours);
        // A test that closes the peer's end itself sets theirs to -1. Without that mark the
        // descriptor would be closed twice, and the second close could hit an unrelated file that
        // had been given the same number.
        if (theirs != -1) close(theirs);
    }
    // Takes what has already arrived, at most 8192 bytes in a single recv, and never blocks. An
    // empty string can mean nothing sent, a closed end or an error, so call it only after the
    // sending step has returned.
    std::string drain() {
        char buf[8192];
        ssize_t n = recv(theirs, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

TEST(MakeCmd, Framing) {
    ftpinfo_reset();
    ASSERT_EQ(make_cmd("PASV"), 0);
    EXPECT_STREQ(ftpinfo.cmdbuf, "PASV\r\n");
    ASSERT_EQ(make_cmd("CWD", "/"), 0);
    EXPECT_STREQ(ftpinfo.cmdbuf, "CWD /\r\n");
    // An empty argument is not the same as none: the blank after the verb stays, while PASV above,
    // called without an argument, gets no blank.
    ASSERT_EQ(make_cmd("USER", ""), 0);
    EXPECT_STREQ(ftpinfo.cmdbuf, "USER \r\n");
}

TEST(MakeCmd, TooLongLeavesBufferAsItWas) {
    ftpinfo_reset();
    make_cmd("NOOP");
    // "STOR " + arg + CR LF + NUL: CMD_ROOM - 8 characters of argument fit exactly.
    std::string fits(CMD_ROOM - 8, 'a'), too_long(CMD_ROOM - 7, 'a');
    ASSERT_EQ(make_cmd("STOR", fits.c_str()), 0);
    // Five characters of "STOR ", CMD_ROOM - 8 of argument and two of line end make CMD_ROOM - 1,
    // which leaves one place for the terminator.
    EXPECT_EQ(std::strlen(ftpinfo.cmdbuf), CMD_ROOM - 1);
    // Puts a known short line in place of the long STOR, so the last check can tell an untouched
    // buffer from one partly overwritten by the refused command.
    make_cmd("NOOP");
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_cmd("STOR", too_long.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Invalid argument: STOR: the command line would be too long\n");
    EXPECT_STREQ(ftpinfo.cmdbuf, "NOOP\r\n");
}

TEST(SendCmd, PasswordLineIsNeverTraced) {
    ftpinfo_reset();
    // Turns the trace on; with it off, the missing PASS line would prove nothing.
    ftpinfo.debug = 1;
    Pair p;
    testing::internal::CaptureStdout();
    make_cmd("USER", "bob");
    send_cmd(p.conn, ftpinfo.cmdbuf);
    make_cmd("PASS", "secret");
    send_cmd(p.conn, ftpinfo.cmdbuf);
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace, "---->USER bob\r\n");
    // The peer must still receive both lines: the password is kept out of the trace, not off the
    // wire.
    EXPECT_EQ(p.drain(), "USER bob\r\nPASS secret\r\n");
}

TEST(ReadReply, ClosedConnectionLeavesBufferEmpty) {
    ftpinfo_reset();
    Pair p;
    // Fills the buffer with no terminator anywhere, so an empty reply afterwards can only come
    // from read_reply writing it, not from what ftpinfo_reset left.
    std::memset(ftpinfo.replybuf, 'x', sizeof ftpinfo.replybuf);
    close(p.theirs);
    p.theirs = -1;
    EXPECT_EQ(read_reply(p.conn, ftpinfo.replybuf, sizeof ftpinfo.replybuf, 1000), -1);
    EXPECT_EQ(reply_class(), '\0');
}

TEST(ReadReply, LongReplyKeepsWhatFitsAndDropsTheRest) {
    ftpinfo_reset();
    Pair p;
    // The first reply is 4 + 4994 + 2 = 5000 bytes and the second 10, sent in one piece so that
    // both are waiting before the first read.
    std::string reply = "220 " + std::string(4994, 'x') + "\r\n" + "331 next\r\n";
    ASSERT_EQ(send(p.theirs, reply.data(), reply.size(), 0), 5010);
    long n = read_reply(p.conn, ftpinfo.replybuf, sizeof ftpinfo.replybuf, 1000);
    // The result counts the whole reply as received, not the part stored: 5000 against the 4095
    // characters kept, so 905 were dropped.
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(std::strlen(ftpinfo.replybuf), 4095u);
    EXPECT_EQ(reply_class(), '2');
    // The second read must start exactly at "331". Leftovers of the long reply, or bytes of this
    // one consumed by the first call, would change the count or the text.
    n = read_reply(p.conn, ftpinfo.replybuf, sizeof ftpinfo.replybuf, 1000);
    EXPECT_EQ(n, 10);
    EXPECT_STREQ(ftpinfo.replybuf, "331 next\r\n");
}

TEST(ReadReply, SilentPeerTimesOutWithEmptyReply) {
    ftpinfo_reset();
    runinfo.reply_timeout_ms = 300;
    Pair p;
    ftpinfo.ctrl_sock = p.conn;
    auto t0 = std::chrono::steady_clock::now();
    get_reply();
    ftpinfo.ctrl_sock.sock = NO_SOCKET;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(reply_class(), '\0');
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
}

TEST(Exchange, ClassOfTheReply) {
    ftpinfo_reset();
    Pair p;
    ftpinfo.ctrl_sock = p.conn;
    // The reply is queued before the command goes out, so one thread can play both sides: exchange
    // sends and then finds its answer waiting.
    ASSERT_EQ(send(p.theirs, "350 ok\r\n", 8, 0), 8);
    EXPECT_EQ(exchange("REST", "100"), '3');
    EXPECT_EQ(p.drain(), "REST 100\r\n");
    ftpinfo.ctrl_sock.sock = NO_SOCKET;
}

// Which refusals say they are for now only, which of those name a limit on
// sessions (the server turns one login away, not the user), and which ask
// for TLS: only the first line counts, in any case. The limits are the
// common servers' own texts.
TEST(ReplyWords, TemporaryLimitAndTlsRefusals) {
    struct {
        const char *reply;
        bool temporary, limit, tls;
    } cases[] = {
        {"530 Login incorrect.\r\n", false, false, false},
        {"530 Authentication failed.\r\n", false, false, false},
        {"530 Too many users, try again later\r\n", true, true, false},
        // proftpd's MaxClientsPerUser, MaxClientsPerHost, MaxClients, MaxHostsPerUser
        {"530 Sorry, the maximum number of clients (5) for this user are already connected.\r\n",
         true, true, false},
        {"530 Sorry, the maximum number of clients (3) from your host are already connected.\r\n",
         true, true, false},
        {"530 Sorry, the maximum number of allowed clients (10) are already connected.\r\n", true,
         true, false},
        {"530 Sorry, the maximum number of hosts (2) for this user are already connected.\r\n",
         true, true, false},
        // pure-ftpd's -c, -C and -y
        {"421 3 users (the maximum) are already logged in, sorry\r\n", true, true, false},
        {"421 Too many connections (3) from this IP\r\n", true, true, false},
        {"421 I can't accept more than 3 connections as the same user\r\n", true, true, false},
        // vsftpd's max_per_ip and max_clients
        {"421 There are too many connections from your internet address.\r\n", true, true, false},
        {"421 There are too many connected users, please try later.\r\n", true, true, false},
        {"530 Connection limit reached\r\n", true, true, false},
        {"530 Server BUSY\r\n", true, false, false},
        {"530 System overloaded\r\n", true, false, false},
        {"550 SSL/TLS required on the control channel\r\n", false, false, true},
        {"421 Please reconnect using TLS\r\n", false, false, true},
        {"530 Non-anonymous sessions must use encryption.\r\n", false, false, true},
        {"530-Login incorrect.\r\n530 try again later\r\n", false, false, false},
        {"530-Login incorrect.\r\n530 too many connections\r\n", false, false, false},
        {"", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(reply_says_temporary(c.reply), c.temporary) << c.reply;
        EXPECT_EQ(reply_says_limit(c.reply), c.limit) << c.reply;
        EXPECT_EQ(reply_wants_tls(c.reply), c.tls) << c.reply;
    }
}

TEST(ReplyLine, FirstLineWithoutItsLineBreak) {
    EXPECT_STREQ(reply_line("553 Could not create file.\r\n").text, "553 Could not create file.");
    EXPECT_STREQ(reply_line("230-Welcome\r\n230 ok\r\n").text, "230-Welcome");
    // The text is cut to 199 characters here, without failing, however long the server's line is.
    EXPECT_EQ(std::strlen(reply_line(std::string(500, 'x').c_str()).text), 199u);
}

} // namespace

namespace {

// What may be written ahead of a reply: nothing whose commands the reply
// may change, whichever option makes them change.
TEST(MayGoAhead, OnlyWhereNoReplyChangesWhatFollows) {
    struct {
        const char *name;
        int *option; // set to 1, or none
        bool own_step, file_before;
    } cases[] = {
        {"plain", nullptr, true, true},
        {"-o", &ftpinfo.overwrite, false, false},
        // The file's own wait for its judgement; the next file's commands
        // are chosen by what its judgement needs.
        {"-N", &runinfo.newer_only, false, true},
        {"-T", &runinfo.temp_names, true, true},
        {"dry run", &runinfo.dry_run, false, false},
        {"a digest after the size", &ftpinfo.session.hash_way, true, false},
    };
    for (const auto &c : cases) {
        ftpinfo_reset();
        if (c.option) *c.option = 1;
        EXPECT_EQ(may_go_ahead(AHEAD_OF_OWN_STEP), c.own_step) << c.name;
        EXPECT_EQ(may_go_ahead(AHEAD_OF_FILE_BEFORE), c.file_before) << c.name;
    }
    ftpinfo_reset();
}

} // namespace

// --verify against the scripted server: the commands that set up and ask
// for the server's digest, a digest that differs (the next attempt sends
// the file whole), one refused or never offered (the size check stands),
// and a server slow to answer (the bound grows with the file's size).
#include "digest/digest.h"
#include "ftp/ftp.h"
#include "harness/run.h"
#include "harness/script_file_test.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

using lines = std::vector<std::string>;

const lines LOGIN = {"USER anna", "PASS pw", "SYST", "TYPE I", "REST 100", "REST 0"};

lines operator+(lines a, const lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hex_of(digest_kind kind, const std::string &bytes) {
    digest_state d;
    digest_begin(d, kind);
    digest_add(d, bytes.data(), bytes.size());
    char out[DIGEST_TEXT_ROOM];
    digest_end(d, out);
    return out;
}

std::string upper_text(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string feat(const lines &features) {
    std::string r = "211-Features:";
    for (const auto &f : features)
        r += "\r\n " + f;
    return r + "\r\n211 End";
}

// The replies of a server that offers HASH with SHA-256 among others.
std::string hash_reply(const std::string &bytes, const std::string &hex = "") {
    return "213 SHA-256 0-" + std::to_string(bytes.size()) + " " +
           (hex.empty() ? hex_of(DIGEST_SHA256, bytes) : hex) + " f.bin";
}

class Verify : public ScriptFileTest {
  protected:
    void SetUp() override { make_file("dorv-verify-", 100000, 5); }
    void run(lines extra) {
        run_args(lines{"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w", "0"} + extra +
                 lines{"--verify", "-i", path});
    }
};

// FEAT and OPTS go with the login's commands; the digest is asked once
// the size is right, and a matching one ends the file.
TEST_F(Verify, MatchingDigestAfterTheSize) {
    srv.rules = {{.cmd = "FEAT", .reply = feat({"HASH SHA-1*;SHA-256;MD5;CRC32", "SIZE"})},
                 {.cmd = "OPTS", .reply = "200 SHA-256"},
                 {.cmd = "HASH", .reply = hash_reply(data)}};
    run({"-r", "1", "-D"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(transcript(),
              (LOGIN + lines{"FEAT", "OPTS HASH SHA-256", "CWD in/", "SIZE f.bin", "PASV", "REST 0",
                             "STOR f.bin", "SIZE f.bin", "HASH f.bin", "QUIT"}))
        << describe(r, srv);
    // Written in one go with the login's last commands.
    const script_conn &c = srv.conns.at(0);
    EXPECT_EQ(c.replies_before[6], c.replies_before[2]) << describe(r, srv);
    EXPECT_EQ(c.replies_before[7], c.replies_before[2]) << describe(r, srv);
    EXPECT_NE(r.out.find("SHA-256 of the server's copy matches the local file's"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

// How each way of asking is chosen and how its reply is read: HASH with
// the algorithm OPTS chose or FEAT marks current, else the X command of
// the strongest algorithm; CRCs may come without their leading zeros, any
// digest in either case.
TEST_F(Verify, EachWayOfAskingAndItsReply) {
    std::string crc = hex_of(DIGEST_CRC32, data);
    const struct {
        lines features;
        std::string opts_reply; // "" refuses
        std::string cmd, reply;
    } cases[] = {
        {{"HASH SHA-256;MD5*"}, "", "HASH", "213 MD5 0-100000 " + hex_of(DIGEST_MD5, data) + " f"},
        {{"XMD5", "XCRC", "XSHA1"}, "", "XSHA1", "250 " + hex_of(DIGEST_SHA1, data)},
        {{"XCRC"}, "", "XCRC", "250 " + crc.substr(crc.find_first_not_of('0'))},
        {{"XSHA256", "HASH CRC32*"}, "", "XSHA256", "250 f.bin " + hex_of(DIGEST_SHA256, data)},
        {{"HASH CRC32;SHA-256;SHA-1*;"},
         "200 SHA-256",
         "HASH",
         "213-Computing SHA-256 digest\r\n" + hash_reply(data)},
        {{"HASH SHA-256;SHA-1*", "XSHA256"},
         "200 SHA-256",
         "HASH",
         "213 sha-256 0-99999 " + upper_text(hex_of(DIGEST_SHA256, data)) + " f.bin"},
    };
    for (const auto &c : cases) {
        script_server s;
        s.rules = {{.cmd = "FEAT", .reply = feat(c.features)},
                   {.cmd = "OPTS", .reply = c.opts_reply.empty() ? "501 no" : c.opts_reply},
                   {.cmd = c.cmd, .reply = c.reply}};
        ASSERT_EQ(script_start(s), 0) << s.error;
        run_result rr;
        ASSERT_EQ(run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-r", "1",
                            "--verify", "-D", "-i", path},
                           rr),
                  0);
        script_stop(s);
        std::string label = testing::PrintToString(c.features);
        EXPECT_EQ(rr.exit_code, 0) << label << describe(rr, s);
        ASSERT_EQ(s.conns.size(), 1u) << label;
        const lines &t = s.conns[0].lines;
        ASSERT_GE(t.size(), 2u);
        EXPECT_EQ(t[t.size() - 2], c.cmd + " f.bin") << label << describe(rr, s);
        EXPECT_NE(rr.out.find("of the server's copy matches the local file's"), std::string::npos)
            << label << rr.out;
    }
}

// A digest that differs fails the attempt; the next one sends the file
// whole (no restart from the copy that failed) and checks again.
TEST_F(Verify, DifferingDigestSendsTheFileWholeAgain) {
    std::string wrong = hex_of(DIGEST_SHA256, "something else");
    srv.rules = {{.cmd = "FEAT", .reply = feat({"HASH SHA-256;SHA-1*"})},
                 {.cmd = "OPTS", .reply = "200 SHA-256"},
                 {.cmd = "HASH", .conn = 1, .reply = hash_reply(data, wrong)},
                 {.cmd = "HASH", .conn = 2, .reply = hash_reply(data)}};
    run({"-r", "3"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << describe(r, srv);
    EXPECT_EQ(r.err, "The server's SHA-256 of its copy differs from the local file's: in/f.bin: "
                     "sending it whole again\nWaiting to restart...\n");
    // The second login knows the features: only OPTS goes with it.
    EXPECT_EQ(transcript(1), (LOGIN + lines{"OPTS HASH SHA-256", "CWD in/", "SIZE f.bin", "PASV",
                                            "STOR f.bin", "SIZE f.bin", "HASH f.bin", "QUIT"}))
        << describe(r, srv);
    ASSERT_EQ(srv.uploads.size(), 2u);
    EXPECT_EQ(srv.uploads[1].rest, 0);
    EXPECT_EQ(srv.uploads[1].bytes, data);
}

// A copy whose time tells nothing (no MDTM) is proven by the server's
// digest of all of it, where FEAT offers an X command that takes a range.
// Matching, it is resumed; differing, the file is sent whole; refused, or
// only a CRC or HASH offered, the copy's bytes are read back as today.
TEST_F(Verify, DigestOfTheCopyDecidesTheRestart) {
    const std::string held = data.substr(0, 40000);
    const lines readback = {"PASV", "REST 0", "RETR f.bin"};
    const lines hash_feat = {"HASH SHA-256;SHA-1*", "RANG STREAM"};
    const struct {
        const char *label;
        lines features;
        std::vector<script_rule> rules;
        lines proof; // the commands after MDTM, before the STOR's PASV
        long long rest;
    } cases[] = {
        {"X command matches",
         {"XSHA256", "XCRC"},
         {{.cmd = "XSHA256", .arg = "f.bin 0 40000", .reply = "250 " + hex_of(DIGEST_SHA256, held)},
          {.cmd = "XSHA256", .reply = "250 " + hex_of(DIGEST_SHA256, data)}},
         {"XSHA256 f.bin 0 40000"},
         40000},
        {"X command differs",
         {"XMD5"},
         {{.cmd = "XMD5", .arg = "f.bin 0 40000", .reply = "250 " + hex_of(DIGEST_MD5, "x")},
          {.cmd = "XMD5", .reply = "250 " + hex_of(DIGEST_MD5, data)}},
         {"XMD5 f.bin 0 40000"},
         0},
        // Servers apply RANG to transfers, not to HASH: HASH proves no range.
        {"HASH and RANG only", hash_feat, {}, readback, 40000},
        {"X command refused",
         {"XSHA1"},
         {{.cmd = "XSHA1", .arg = "f.bin 0 40000", .reply = "500 no"},
          {.cmd = "XSHA1", .reply = "250 " + hex_of(DIGEST_SHA1, data)}},
         lines{"XSHA1 f.bin 0 40000"} + readback,
         40000},
        {"XSHA256 answered 502 no",
         {"XSHA256"},
         {{.cmd = "XSHA256", .arg = "f.bin 0 40000", .reply = "502 no"},
          {.cmd = "XSHA256", .reply = "250 " + hex_of(DIGEST_SHA256, data)}},
         lines{"XSHA256 f.bin 0 40000"} + readback,
         40000},
        {"XMD5 answered 504 no",
         {"XMD5"},
         {{.cmd = "XMD5", .arg = "f.bin 0 40000", .reply = "504 no"},
          {.cmd = "XMD5", .reply = "250 " + hex_of(DIGEST_MD5, data)}},
         lines{"XMD5 f.bin 0 40000"} + readback,
         40000},
        {"XSHA256 answered 250 no digest here",
         {"XSHA256"},
         {{.cmd = "XSHA256", .arg = "f.bin 0 40000", .reply = "250 no digest here"},
          {.cmd = "XSHA256", .reply = "250 " + hex_of(DIGEST_SHA256, data)}},
         lines{"XSHA256 f.bin 0 40000"} + readback,
         40000},
        // A CRC tells wire faults, not versions: the bytes are read back.
        {"CRC only",
         {"XCRC"},
         {{.cmd = "XCRC", .reply = "250 " + hex_of(DIGEST_CRC32, data)}},
         readback,
         40000},
    };
    for (const auto &c : cases) {
        script_forget(srv);
        srv.rules = {{.cmd = "FEAT", .reply = feat(c.features)},
                     {.cmd = "OPTS", .reply = "200 SHA-256"},
                     {.cmd = "SIZE", .nth = 1, .reply = "213 40000"},
                     {.cmd = "RANG", .reply = "350 ok"},
                     {.cmd = "HASH", .reply = hash_reply(data)}};
        srv.rules.insert(srv.rules.end(), c.rules.begin(), c.rules.end());
        srv.files["/in/f.bin"] = held;
        run({"-r", "1", "-D"});
        EXPECT_EQ(r.exit_code, 0) << c.label << describe(r, srv);
        ASSERT_EQ(srv.conns.size(), 1u) << c.label;
        const lines &t = transcript();
        lines want = lines{"CWD in/", "SIZE f.bin", "PASV", "MDTM f.bin"} + c.proof +
                     lines{"PASV", "REST " + std::to_string(c.rest), "STOR f.bin", "SIZE f.bin"};
        size_t from = std::find(t.begin(), t.end(), "CWD in/") - t.begin();
        ASSERT_LE(from + want.size(), t.size()) << c.label << describe(r, srv);
        EXPECT_EQ(lines(t.begin() + static_cast<long>(from),
                        t.begin() + static_cast<long>(from + want.size())),
                  want)
            << c.label << describe(r, srv);
        ASSERT_EQ(srv.uploads.size(), 1u) << c.label;
        EXPECT_EQ(srv.uploads[0].rest, c.rest) << c.label;
        EXPECT_EQ(srv.uploads[0].bytes, data.substr(static_cast<size_t>(c.rest))) << c.label;
    }
}

// Digests that differ every time use up the attempts: the file did not
// arrive, whatever its size says.
TEST_F(Verify, DigestThatNeverMatchesFailsTheRun) {
    srv.rules = {{.cmd = "FEAT", .reply = feat({"XMD5"})},
                 {.cmd = "XMD5", .reply = "250 " + hex_of(DIGEST_MD5, "other")}};
    run({"-r", "2"});
    EXPECT_EQ(r.exit_code, 255) << describe(r, srv);
    EXPECT_EQ(count_of(r.err, "The server's MD5 of its copy differs"), 2) << r.err;
    EXPECT_EQ(srv.conns.size(), 2u);
}

// A refused digest, one whose reply cannot be read, and a server with no
// digest at all leave the size check to decide, as without --verify; the
// trace says so, for a server without any only once a run.
TEST_F(Verify, NoDigestLeavesTheSizeCheck) {
    const struct {
        std::vector<script_rule> rules;
        const char *trace;
        int said;
    } cases[] = {
        {{{.cmd = "FEAT", .reply = feat({"XSHA256"})}, {.cmd = "XSHA256", .reply = "550 no"}},
         "The server gave no SHA-256 of f.bin: the upload is checked by its size only",
         2},
        {{{.cmd = "FEAT", .reply = feat({"XSHA256"})}, {.cmd = "XSHA256", .reply = "250 ok"}},
         "The server gave no SHA-256 of f.bin: the upload is checked by its size only",
         2},
        {{{.cmd = "FEAT", .reply = feat({"MDTM", "SIZE"})}},
         "The server offers no digest of its copies: uploads are checked by their size only",
         1},
        {{{.cmd = "FEAT", .reply = "500 unknown"}},
         "The server offers no digest of its copies: uploads are checked by their size only",
         1},
    };
    // Two files over one session, so a note said once shows as once.
    ASSERT_EQ(make_dirs(dir + "/tree"), 0);
    ASSERT_EQ(write_file(dir + "/tree/f.bin", data), 0);
    ASSERT_EQ(write_file(dir + "/tree/g.bin", data), 0);
    for (const auto &c : cases) {
        script_server s;
        s.rules = c.rules;
        ASSERT_EQ(script_start(s), 0) << s.error;
        run_result rr;
        ASSERT_EQ(run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-r", "1",
                            "-s", "--verify", "-D", "-i", dir + "/tree"},
                           rr),
                  0);
        script_stop(s);
        EXPECT_EQ(rr.exit_code, 0) << describe(rr, s);
        std::string trace = c.trace;
        if (c.said == 2) {
            EXPECT_EQ(count_of(rr.out, trace), 1) << rr.out;
            std::string g = trace;
            g.replace(g.find("f.bin"), 5, "g.bin");
            EXPECT_EQ(count_of(rr.out, g), 1) << rr.out;
        } else {
            EXPECT_EQ(count_of(rr.out, trace), 1) << rr.out;
        }
        EXPECT_EQ(s.uploads.size(), 2u);
        for (const auto &u : s.uploads)
            EXPECT_EQ(u.bytes, data);
    }
}

// One upload in this process with short bounds; its result.
int upload_here(const std::string &path, int64_t size, int64_t hash_rate) {
    record_scripted_upload(path, size);
    runinfo.reply_timeout_ms = 400;
    runinfo.verify = 1;
    runinfo.hash_rate = hash_rate;
    return upload_file();
}

// A server takes its time to digest a large copy: the wait for the reply
// grows with the file's size, at the slowest rate a server is given.
TEST_F(Verify, ReplyBoundGrowsWithTheSize) {
    const struct {
        int64_t rate; // bytes per second
        int delay_ms;
        int result;
    } cases[] = {
        {100000, 900, 0},      // 400 ms + 1 s for 100000 bytes: the reply comes in time
        {1000000000, 900, -1}, // 400 ms and a tenth of a millisecond: it does not
        {100000, 1800, -1},    // nor here, at 1.4 s
    };
    for (const auto &c : cases) {
        script_server s;
        s.rules = {
            {.cmd = "FEAT", .reply = feat({"XCRC"})},
            {.cmd = "XCRC", .reply = "250 " + hex_of(DIGEST_CRC32, data), .delay_ms = c.delay_ms}};
        ASSERT_EQ(script_start(s), 0) << s.error;
        auto t0 = std::chrono::steady_clock::now();
        int got = upload_here(path, static_cast<int64_t>(data.size()), c.rate);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        script_stop(s);
        EXPECT_EQ(got, c.result) << c.rate << " " << c.delay_ms << "\n" << script_dialog(s);
        EXPECT_EQ(ftpinfo.done, c.result == 0 ? 1 : 0);
        std::printf("[ figures ] reply after %d ms, rate %lld: attempt %.0f ms\n", c.delay_ms,
                    static_cast<long long>(c.rate), ms);
    }
}

} // namespace
} // namespace dorv::test

namespace dorv::test {
namespace {

// Sessions side by side each digest the file they send, on a thread of
// their own; every copy is compared, one that differs is sent again.
TEST(VerifyParallel, SessionsDigestTheirOwnFiles) {
    std::string dir = make_temp_dir("dorv-verify-j-");
    ASSERT_FALSE(dir.empty());
    std::string data = random_bytes(300000, 9);
    ASSERT_EQ(make_dirs(dir + "/t"), 0);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(write_file(dir + "/t/f" + std::to_string(i), data), 0);
    script_server s;
    s.rules = {{.cmd = "FEAT", .reply = feat({"HASH SHA-256;SHA-1*"})},
               {.cmd = "OPTS", .reply = "200 SHA-256"},
               {.cmd = "HASH", .reply = hash_reply(data)},
               // Every connection's second digest differs: that file goes
               // again, on a new login, whose first digest is right.
               {.cmd = "HASH", .nth = 2, .reply = hash_reply(data, hex_of(DIGEST_SHA256, "x"))}};
    ASSERT_EQ(script_start(s), 0) << s.error;
    run_result r;
    ASSERT_EQ(run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w", "0", "-r",
                        "2", "-j", "4", "--verify", "-i", dir + "/t"},
                       r),
              0);
    script_stop(s);
    EXPECT_EQ(r.exit_code, 0) << describe(r, s);
    // However the files fell to the sessions, eight files over at most
    // four logins at a time give some login a second file.
    int hashes = 0, differed = 0;
    for (const auto &c : s.conns) {
        int here = 0;
        for (const auto &l : c.lines)
            here += l.rfind("HASH ", 0) == 0;
        hashes += here;
        differed += here >= 2;
    }
    EXPECT_GE(differed, 1) << describe(r, s);
    EXPECT_EQ(count_of(r.err, "differs from the local file's"), differed) << describe(r, s);
    EXPECT_EQ(hashes, 8 + differed) << describe(r, s);
    EXPECT_EQ(s.uploads.size(), static_cast<size_t>(hashes));
    for (const auto &u : s.uploads)
        EXPECT_EQ(u.bytes, data) << u.name;
    remove_tree(dir);
}

} // namespace
} // namespace dorv::test

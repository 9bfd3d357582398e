// The built dorv against the scripted server: for each case, the command
// line, the server's script, the exact command transcript and the bytes
// that arrived.
#include "harness/netns.h"
#include "harness/run.h"
#include "harness/script_file_test.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dorv::test {
namespace {

using lines = std::vector<std::string>;

// Every session that gets past the password sends these six commands first. Tests that index a
// transcript count from here: t[6] is the CWD, t[7] the first SIZE and t[8] usually PASV or PORT.
const lines LOGIN = {"USER anna", "PASS pw", "SYST", "TYPE I", "REST 100", "REST 0"};

// Takes the left side by value, so a chain such as LOGIN + a + b appends to a copy and LOGIN
// itself stays as it is.
lines operator+(lines a, const lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ScriptedUpload : public ScriptFileTest {
  protected:
    void SetUp() override { make_file("dorv-script-", 10000, 7); }
    void file(size_t n) { rewrite_file(n, 7); }
    // Runs dorv with the usual login and the given extra options.
    void run(lines extra, lines base = {"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in",
                                        "-w", "0", "-r", "1"}) {
        run_args(base + extra + lines{"-i", path});
    }
};

TEST_F(ScriptedUpload, FullPassiveConversation) {
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 1u) << describe(r, srv);
    // The REST commands of the login are only probes. The one after PASV belongs to the transfer,
    // and the second SIZE asks what arrived.
    EXPECT_EQ(transcript(), (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "REST 0", "STOR f.bin",
                                           "SIZE f.bin", "QUIT"}));
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_TRUE(srv.uploads[0].passive);
    EXPECT_TRUE(srv.uploads[0].eof);
    EXPECT_EQ(srv.uploads[0].bytes, data);
    std::string path_shown = path;
    // After each piece the total is 4096, 8192 and 10000 of 10000 bytes, which rounds to 41, 82
    // and 100 percent. The byte count is right-aligned in 12 columns, hence seven spaces before
    // 10000. Only the rate varies between runs, so only it is matched by a pattern.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Upload " + path_shown +
                                                   " to 127\\.0\\.0\\.1\n"
                                                   "File is being uploaded, please wait\\.\\.\\.\n"
                                                   "41%\r82%\r100%\r"
                                                   "\t       10000 bytes, [0-9]+\\.[0-9]{2} "
                                                   "kByte/s \\[Upload finished\\]\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

// The long names lead to the very conversation their letters do.
TEST_F(ScriptedUpload, LongNamesSendWhatTheirLettersSend) {
    const lines short_base = {"-u", "anna", "-p", "pw", "-h", "127.0.0.1",
                              "-d", "in",   "-w", "0",  "-r", "1"};
    const lines long_base = {"--user",       "anna",      "--password=pw",
                             "--host",       "127.0.0.1", "--target=in",
                             "--retry-wait", "0",         "--retries=1"};
    const struct {
        lines letters, names;
    } cases[] = {
        {{}, {}},
        {{"-m", "-f"}, {"--no-resume", "--no-create-dirs"}},
        {{"-o", "-T"}, {"--overwrite", "--temp-names"}},
        {{"-N", "-P", "21"}, {"--newer", "--port=21"}},
    };
    // One run against a fresh server whose first CWD is refused (so the
    // directory is made) and which renames; its transcript.
    auto conversation = [&](const lines &args) {
        script_server s;
        s.rules = {{.cmd = "CWD", .conn = 1, .nth = 1, .reply = "550 no such"},
                   {.cmd = "RNFR", .reply = "350 ready"},
                   {.cmd = "RNTO", .reply = "250 renamed"}};
        EXPECT_EQ(script_start(s), 0) << s.error;
        EXPECT_EQ(run_dorv(args + lines{"-i", path}, r), 0);
        script_stop(s);
        EXPECT_EQ(r.exit_code, 0) << describe(r, s);
        EXPECT_EQ(s.uploads.size(), 1u) << describe(r, s);
        if (!s.uploads.empty()) {
            EXPECT_EQ(s.uploads[0].bytes, data);
        }
        return s.conns.empty() ? lines{} : s.conns[0].lines;
    };
    for (const auto &c : cases) {
        lines want = conversation(short_base + c.letters);
        EXPECT_GT(want.size(), 10u);
        EXPECT_EQ(conversation(long_base + c.names), want) << testing::PrintToString(c.names);
    }
}

TEST_F(ScriptedUpload, DebugTraceMasksThePassword) {
    // A password no temporary directory's name can hold by chance.
    run({"-D"},
        {"-u", "anna", "-p", "Secret%Word", "-h", "127.0.0.1", "-d", "in", "-w", "0", "-r", "1"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(r.out.find("Secret%Word"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("---->USER anna\r\n331"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("---->PASS ******\n230"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Local IP: 127.0.0.1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Remote filesize: 0\n"), std::string::npos) << r.out;
}

TEST_F(ScriptedUpload, ActiveModeSendsThePortOfItsListener) {
    run({"-t"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 1u);
    const lines &t = transcript();
    // Six login commands and seven more. The count is asserted before t[8] is read, since a
    // shorter transcript would be indexed past its end.
    ASSERT_EQ(t.size(), 13u) << describe(r, srv);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t[8], m, std::regex("PORT 127,0,0,1,([0-9]+),([0-9]+)"))) << t[8];
    // PORT carries the port as two bytes, the high one first: 200,10 means 200 * 256 + 10 = 51210.
    // The sum must equal the port the server recorded for this connection.
    EXPECT_EQ(std::stoi(m[1]) * 256 + std::stoi(m[2]), srv.conns[0].port_port);
    // The listener's port differs from run to run, so t[8] stands for itself here; its form was
    // checked above.
    EXPECT_EQ(t, (LOGIN + lines{"CWD in/", "SIZE f.bin", t[8], "REST 0", "STOR f.bin", "SIZE f.bin",
                                "QUIT"}));
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_FALSE(srv.uploads[0].passive);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

// Active mode with no port of our own to listen on (the control
// connection holds the only one the namespace hands out): the system's
// words, no other way and no other attempt, exit status 1.
TEST_F(ScriptedUpload, NoPortToListenOnEndsTheRun) {
    local_port_range one(40000, 40000);
    if (!one.ok) GTEST_SKIP() << one.why;
    run({"-t", "-r", "3"});
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    EXPECT_EQ(srv.conns.size(), 1u) << describe(r, srv);
    EXPECT_EQ(
        std::count_if(transcript().begin(), transcript().end(),
                      [](const std::string &l) { return l.rfind("PORT", 0) == 0 || l == "PASV"; }),
        0)
        << describe(r, srv);
    EXPECT_EQ(r.err.rfind("server:can't bind local address: Address already in use\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(srv.uploads.empty());
}

TEST_F(ScriptedUpload, RefusedPasvFallsBackToPort) {
    // The rule names no connection and no count, so it refuses every PASV.
    srv.rules = {{.cmd = "PASV", .reply = "500 not here"}};
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    const lines &t = transcript();
    // One command more than an active upload that succeeds at once: the refused PASV stays in the
    // transcript and PORT follows it.
    ASSERT_EQ(t.size(), 14u) << describe(r, srv);
    EXPECT_EQ(t[8], "PASV");
    EXPECT_EQ(t[9].substr(0, 5), "PORT ");
    EXPECT_EQ(t[10], "REST 0");
    EXPECT_EQ(t[11], "STOR f.bin");
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_FALSE(srv.uploads[0].passive);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

// The mirror of the case above: -t asks for active mode first, and the refusal must lead to PASV
// without a new login, hence the single connection.
TEST_F(ScriptedUpload, RefusedPortFallsBackToPasvOnTheSameConnection) {
    srv.rules = {{.cmd = "PORT", .reply = "500 not here"}};
    run({"-t"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 1u);
    const lines &t = transcript();
    ASSERT_EQ(t.size(), 14u) << describe(r, srv);
    EXPECT_EQ(t[8].substr(0, 5), "PORT ");
    EXPECT_EQ(t[9], "PASV");
    EXPECT_EQ(t[10], "REST 0");
    EXPECT_EQ(t[11], "STOR f.bin");
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_TRUE(srv.uploads[0].passive);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

TEST_F(ScriptedUpload, BothWaysRefusedWaitsAndTriesAgain) {
    // Bound to the first connection but to no count, so both its passive and its active STOR are
    // refused while the second connection works. Rules and uploads count connections from 1;
    // srv.conns and transcript() count from 0.
    srv.rules = {{.cmd = "STOR", .conn = 1, .reply = "450 not now"}};
    run({"-r", "2"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << describe(r, srv);
    const lines &t = transcript(0);
    ASSERT_EQ(t.size(), 14u) << describe(r, srv); // no QUIT after a failed transfer
    EXPECT_EQ(t[8], "PASV");
    EXPECT_EQ(t[9], "REST 0");
    EXPECT_EQ(t[10], "STOR f.bin");
    EXPECT_EQ(t[11].substr(0, 5), "PORT ");
    EXPECT_EQ(t[12], "REST 0");
    EXPECT_EQ(t[13], "STOR f.bin");
    // Two STOR commands were refused, yet one message appears for the whole attempt. The -w 0 of
    // the base options keeps the wait from slowing the test.
    EXPECT_EQ(r.err, "Cannot create data socket (450 not now)\nWaiting to restart...\n");
    EXPECT_EQ(transcript(1).back(), "QUIT");
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_EQ(srv.uploads[0].conn, 2);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

// The cut at 13 falls right after "220-Welcome\r\n", and the rest comes 300 ms later. A client
// that took the first line for the whole greeting would read "220 ready" as the answer to USER,
// and every later reply would be off by one.
TEST_F(ScriptedUpload, GreetingInTwoPiecesStillLogsIn) {
    srv.rules = {
        {.cmd = GREETING, .reply = "220-Welcome\r\n220 ready", .split_at = {13}, .pause_ms = 300}};
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(transcript().size(), 13u) << describe(r, srv);
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

TEST_F(ScriptedUpload, MissingUserSendsAnEmptyName) {
    // The base options are given anew without -u, since an extra option can override a value but
    // not take one away.
    run({}, {"-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w", "0", "-r", "1"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_FALSE(transcript().empty());
    EXPECT_EQ(transcript()[0], "USER ");
}

TEST_F(ScriptedUpload, RefusedRestartProbeTurnsResumeOffForLaterAttempts) {
    // The first rule refuses REST 100, the first probe of the login. The second fails both ways of
    // transfer on that connection, so that a second attempt takes place and shows what was
    // remembered.
    srv.rules = {{.cmd = "REST", .conn = 1, .nth = 1, .reply = "502 no restarts"},
                 {.cmd = "STOR", .conn = 1, .reply = "450 not now"},
                 {.cmd = "SIZE", .nth = 1, .reply = "213 4000"}};
    run({"-r", "2"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << describe(r, srv);
    // The probe of the second attempt is accepted, yet no restart is asked.
    EXPECT_EQ(transcript(1),
              (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "STOR f.bin", "SIZE f.bin", "QUIT"}));
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_EQ(srv.uploads[0].rest, 0);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

TEST_F(ScriptedUpload, MissingTargetIsCreatedFromTheRoot) {
    srv.rules = {{.cmd = "CWD", .nth = 1, .reply = "550 no such directory"},
                 {.cmd = "CWD", .nth = 3, .reply = "550 no such directory"},
                 {.cmd = "CWD", .nth = 6, .reply = "550 no such directory"}};
    run({"-d", "/pub/in/new"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(transcript(),
              (LOGIN + lines{"CWD /pub/in/new/", "SIZE f.bin", "PASV", "CWD /", "CWD pub",
                             "MKD pub", "CWD pub", "CWD in", "CWD new", "MKD new", "CWD new",
                             "SIZE f.bin", "PASV", "REST 0", "STOR f.bin", "SIZE f.bin", "QUIT"}));
}

// A relative target is made where the login put the session, not at "/".
TEST_F(ScriptedUpload, MissingRelativeTargetIsCreatedFromTheLoginDirectory) {
    srv.rules = {{.cmd = "CWD", .nth = 1, .reply = "550 no such directory"},
                 {.cmd = "CWD", .nth = 2, .reply = "550 no such directory"},
                 {.cmd = "CWD", .nth = 5, .reply = "550 no such directory"}};
    run({"-d", "pub/in/new"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(transcript(),
              (LOGIN + lines{"CWD pub/in/new/", "SIZE f.bin", "PASV", "CWD pub", "MKD pub",
                             "CWD pub", "CWD in", "CWD new", "MKD new", "CWD new", "SIZE f.bin",
                             "PASV", "REST 0", "STOR f.bin", "SIZE f.bin", "QUIT"}));
}

TEST_F(ScriptedUpload, RefusedDirectoryCreationIsFatal) {
    srv.rules = {{.cmd = "CWD", .reply = "550 no"}, {.cmd = "MKD", .reply = "550 denied"}};
    run({});
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    EXPECT_EQ(r.err, "Failed to change to target directory: in/ (550 denied)\n");
    EXPECT_EQ(transcript(), (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "CWD in", "MKD in"}));
    EXPECT_TRUE(srv.uploads.empty());
}

TEST_F(ScriptedUpload, NotAggressiveStaysWhereTheLoginLeftIt) {
    // Every CWD is refused, so any attempt to walk or create the path would show in the
    // transcript. With -f there is none, and the upload goes on in the login directory.
    srv.rules = {{.cmd = "CWD", .reply = "550 no"}};
    run({"-f"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(transcript(), (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "REST 0", "STOR f.bin",
                                           "SIZE f.bin", "QUIT"}));
}

TEST_F(ScriptedUpload, EarlierCopyDecidesTheRestart) {
    struct {
        const char *size_reply;
        lines opts;
        lines after_size;  // the commands between SIZE and the PASV of the STOR
        lines before_stor; // the commands between PASV and STOR
        long long offset;  // where the bytes sent begin
    } cases[] = {
        // The copy's time tells nothing here (no MDTM): its bytes are read back.
        // The PASV written with the SIZE is answered and passed over first.
        {"213 4000",
         {},
         {"PASV", "MDTM f.bin", "PASV", "REST 0", "RETR f.bin"},
         {"REST 4000"},
         4000},
        {"213 0x10", // read like strtoll with base 0
         {},
         {"PASV", "MDTM f.bin", "PASV", "REST 0", "RETR f.bin"},
         {"REST 16"},
         16},
        {"213 10000", {}, {}, {}, 0},      // as long: replaced whole
        {"213 20000", {}, {}, {}, 0},      // longer: replaced whole
        {"213 -5", {}, {}, {"REST 0"}, 0}, // a negative size names no offset
        {"213 99999999999999999999", {}, {}, {}, 0},
        {"213 4000", {"-m"}, {}, {}, 0},
    };
    for (const auto &c : cases) {
        script_forget(srv);
        // The first SIZE; the one after the transfer tells what arrived.
        srv.rules = {{.cmd = "SIZE", .nth = 1, .reply = c.size_reply}};
        // The copy it names, the beginning of the local file.
        if (c.offset > 0) srv.files["/in/f.bin"] = data.substr(0, static_cast<size_t>(c.offset));
        run(c.opts);
        std::string label = std::string(c.size_reply) + (c.opts.empty() ? "" : " -m");
        EXPECT_EQ(r.exit_code, 0) << label << describe(r, srv);
        EXPECT_EQ(transcript(),
                  (LOGIN + lines{"CWD in/", "SIZE f.bin"} + c.after_size + lines{"PASV"} +
                   c.before_stor + lines{"STOR f.bin", "SIZE f.bin", "QUIT"}))
            << label;
        ASSERT_EQ(srv.uploads.size(), 1u) << label;
        EXPECT_EQ(srv.uploads[0].rest, c.offset) << label;
        EXPECT_EQ(srv.uploads[0].bytes, data.substr(static_cast<size_t>(c.offset))) << label;
        EXPECT_NE(r.out.find("\t" + std::string(12 - std::to_string(10000 - c.offset).size(), ' ') +
                             std::to_string(10000 - c.offset) + " bytes"),
                  std::string::npos)
            << label << r.out;
    }
}

TEST_F(ScriptedUpload, RestartFromAnOffsetShowsOneHundredPercentOnce) {
    file(5000);
    srv.files = {{"/in/f.bin", data.substr(0, 1000)}};
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_NE(r.out.find("wait...\n100%\r\t        4000 bytes"), std::string::npos) << r.out;
}

// Only the size after the transfer is asked: what arrived.
TEST_F(ScriptedUpload, OverwriteNeverAsksForTheSizeOfAnEarlierCopy) {
    // A shorter copy that matches the start of the file, which would be resumed without -o. The
    // target "in" lies below the login directory "/".
    srv.files = {{"/in/f.bin", data.substr(0, 4000)}};
    run({"-o"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(transcript(), (LOGIN + lines{"CWD in/", "PASV", "STOR f.bin", "SIZE f.bin", "QUIT"}));
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

// No piece is sent, so no percentage is printed, which also keeps the size of 0 out of a division.
// The data connection must still be opened and closed, or the server would not see the end of an
// empty file.
TEST_F(ScriptedUpload, EmptyFileSendsNoRestartAndNoPercentage) {
    file(0);
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(transcript(),
              (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "STOR f.bin", "SIZE f.bin", "QUIT"}));
    EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t           0 bytes"), std::string::npos) << r.out;
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_TRUE(srv.uploads[0].eof);
}

TEST_F(ScriptedUpload, RefusedFinalReplyAfterAllBytesStillCountsAsDone) {
    // The STOR itself is accepted and only the reply after the data is a refusal. With -r 3 two
    // more attempts were allowed, so the single connection shows that none was started.
    srv.rules = {{.cmd = "STOR", .final_reply = "552 exceeded storage allocation"}};
    run({"-r", "3"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(srv.conns.size(), 1u);
    EXPECT_EQ(transcript().back(), "QUIT");
}

// A refused password ends the connection with QUIT before SYST and the probes. Three attempts give
// three messages but two waits, as nothing follows the last one. The status is 255 here, not the 1
// of a directory that can't be created.
TEST_F(ScriptedUpload, PasswordRefusedForNowUsesEveryAttempt) {
    srv.rules = {{.cmd = "PASS", .reply = "530 Too many users, try again later"}};
    run({"-r", "3"});
    EXPECT_EQ(r.exit_code, 255) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 3u) << describe(r, srv);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(transcript(i), (lines{"USER anna", "PASS pw", "QUIT"})) << i;
    const std::string refused = "Login refused (530 Too many users, try again later)\n";
    EXPECT_EQ(r.err,
              refused + "Waiting to restart...\n" + refused + "Waiting to restart...\n" + refused);
    EXPECT_EQ(r.out, "Upload " + path + " to 127.0.0.1\n");
}

TEST_F(ScriptedUpload, DroppedDataConnectionResumesFromTheServersSize) {
    file(1 << 20);
    srv.rules = {{.cmd = "STOR", .conn = 1, .data = DATA_CLOSE_AFTER, .close_after = 300000},
                 {.cmd = "SIZE", .conn = 2, .nth = 1, .reply = "213 262144"}};
    run({"-r", "2"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << describe(r, srv);
    const lines &first = transcript(0);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "ABOR");
    EXPECT_NE(r.err.find("Error encountered during uploading data"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Waiting to restart...\n"), std::string::npos) << r.err;
    EXPECT_EQ(transcript(1), (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "MDTM f.bin", "PASV",
                                            "REST 262144", "STOR f.bin", "SIZE f.bin", "QUIT"}));
    ASSERT_EQ(srv.uploads.size(), 2u);
    EXPECT_EQ(srv.uploads[0].bytes, data.substr(0, srv.uploads[0].bytes.size()));
    EXPECT_EQ(srv.uploads[1].rest, 262144);
    EXPECT_EQ(srv.uploads[1].bytes, data.substr(262144));
}

TEST_F(ScriptedUpload, RefusedStorSendsTheRestartMarkerAgain) {
    srv.files = {{"/in/f.bin", data.substr(0, 4000)}};
    srv.rules = {{.cmd = "STOR", .nth = 1, .reply = "450 busy"}};
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    const lines &t = transcript();
    ASSERT_EQ(t.size(), 21u) << describe(r, srv);
    EXPECT_EQ(lines(t.begin() + 8, t.begin() + 16),
              (lines{"PASV", "MDTM f.bin", "PASV", "REST 0", "RETR f.bin", "PASV", "REST 4000",
                     "STOR f.bin"}));
    EXPECT_EQ(t[16].substr(0, 5), "PORT ");
    EXPECT_EQ(t[17], "REST 4000");
    EXPECT_EQ(t[18], "STOR f.bin");
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_EQ(srv.uploads[0].rest, 4000);
    EXPECT_EQ(srv.uploads[0].bytes, data.substr(4000));
}

// On a passive connection the file's first bytes, and for a small file
// its end too, go as soon as the connection is up, before the server has
// answered STOR: a server that answers only once it has taken the
// connection costs no round trip more. Only once the session's server has
// shown it takes the connection after STOR (150): one that had it open
// already (125) may read it before STOR, and the session's first file
// cannot tell. The server here answers the second file's STOR only once
// the data has come, or after two seconds. The commands are those of the
// same run without the bytes ahead; under a rate limit the bytes wait for
// the reply, and a file larger than the first window sends the rest after
// it.
TEST_F(ScriptedUpload, DataGoesAheadOfTheReplyToStor) {
    struct {
        const char *name;
        size_t size;
        const char *size_reply; // the first SIZE of f.bin's ("": none, the default)
        lines extra;
        bool ended_before; // all of the file and its end before the reply
        bool some_before;  // else: some of the file before the reply
    } rows[] = {
        {"small file", 10000, "", {}, true, true},
        {"empty file", 0, "", {}, true, false},
        {"restart", 10000, "213 4000", {}, true, true},
        {"larger than the first window", 300000, "", {}, false, true},
        {"rate limit", 10000, "", {"-l", "1M"}, false, false},
    };
    ASSERT_EQ(make_dirs(dir + "/t"), 0);
    const std::string first = random_bytes(3000, 11);
    ASSERT_EQ(write_file(dir + "/t/a.bin", first), 0);
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        const std::string bytes = random_bytes(w.size, 7);
        ASSERT_EQ(write_file(dir + "/t/f.bin", bytes), 0);
        lines commands[2];
        for (int took_before = 0; took_before < 2; took_before++) {
            SCOPED_TRACE(took_before ? "a.bin answered 125" : "a.bin answered 150");
            script_forget(srv);
            srv.rules = {
                {.cmd = "PWD", .reply = "257 \"/\""},
                {.cmd = "STOR", .arg = "a.bin", .reply = took_before ? "125 open" : ""},
                {.cmd = "STOR", .arg = "f.bin", .data_first_ms = took_before ? 500 : 2000}};
            // a.bin's SIZE, its check, then f.bin's.
            if (*w.size_reply)
                srv.rules.push_back(
                    {.cmd = "SIZE", .nth = 3, .arg = "f.bin", .reply = w.size_reply});
            // A copy to restart written later than the file in every zone: its
            // time alone lets the restart go, with no read-back.
            srv.rules.push_back({.cmd = "MDTM", .reply = "213 20991231000000"});
            ASSERT_EQ(script_start(srv), 0) << srv.error;
            run_options o;
            o.cwd = dir;
            ASSERT_EQ(run_dorv(lines{"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w",
                                     "0", "-r", "1", "-s", "-i", "t"} +
                                   w.extra,
                               r, o),
                      0);
            script_stop(srv);
            EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
            ASSERT_EQ(srv.uploads.size(), 2u) << describe(r, srv);
            commands[took_before] = transcript();
            const script_upload &a = srv.uploads[0], &f = srv.uploads[1];
            ASSERT_EQ(a.name, "a.bin");
            ASSERT_EQ(f.name, "f.bin");
            EXPECT_EQ(a.bytes, first);
            EXPECT_EQ(f.bytes, bytes.substr(static_cast<size_t>(f.rest)));
            bool ahead = !took_before;
            EXPECT_EQ(f.ended_before_reply, ahead && w.ended_before) << describe(r, srv);
            if (ahead && w.ended_before) {
                EXPECT_EQ(f.received_before_reply, f.received);
            } else {
                EXPECT_EQ(f.received_before_reply > 0, ahead && w.some_before)
                    << f.received_before_reply;
                if (f.received > 0) {
                    EXPECT_LT(f.received_before_reply, f.received);
                }
            }
        }
        EXPECT_EQ(commands[0], commands[1]);
    }
}

TEST_F(ScriptedUpload, RestartMarkerRefusedTheSecondTimeSendsTheWholeFile) {
    srv.files = {{"/in/f.bin", data.substr(0, 4000)}};
    // The login's two, the read-back's, the first STOR's, then this one.
    srv.rules = {{.cmd = "STOR", .nth = 1, .reply = "450 busy"},
                 {.cmd = "REST", .nth = 5, .reply = "502 not now"}};
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.uploads.size(), 1u) << describe(r, srv);
    EXPECT_EQ(srv.uploads[0].rest, 0);
    EXPECT_EQ(srv.uploads[0].bytes, data);
}

// Each piece's percentage as the formula gives it, written only when its
// text changes; 819200 bytes make exact halves, where rounding must agree.
TEST_F(ScriptedUpload, ProgressTextIsWrittenOnlyWhenItChanges) {
    for (size_t size : {size_t{819200}, size_t{1234567}}) {
        script_forget(srv);
        file(size);
        run({});
        EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
        std::string expected, last;
        for (size_t done = 4096;; done += 4096) {
            if (done > size) done = size;
            char text[32];
            std::snprintf(text, sizeof text, "%.0f%%\r", 100.0 * double(done) / double(size));
            if (text != last) expected += text;
            last = text;
            if (done == size) break;
        }
        size_t from = r.out.find("wait...\n"), to = r.out.find('\t');
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        EXPECT_EQ(r.out.substr(from + 8, to - from - 8), expected) << size;
    }
}

// What the file read 4096 bytes at a time from the restart offset gives:
// after each piece the percentage, written when its text changes.
std::string pieces_progress(long long size, long long rest) {
    std::string expected, last;
    // With size 4097 and rest 0 the first piece gives 99.98, shown as "100%", and the last byte
    // gives "100%" again, so the result holds it once. If rest equals size the result is empty.
    for (long long done = rest;;) {
        if (done == size) break;
        done = std::min(done + 4096, size);
        char text[32];
        std::snprintf(text, sizeof text, "%.0f%%\r", 100.0 * double(done) / double(size));
        if (text != last) expected += text;
        last = text;
    }
    return expected;
}

// However the bytes are cut for sending, standard output is what the
// 4096-byte pieces gave, for files of many sizes and restart offsets; only
// the rate in the summary may differ.
TEST_F(ScriptedUpload, OutputIsThatOfFourKibibytePieces) {
    const long long sizes[] = {1, 4095, 4096, 4097, 10000, 819200, 1234567, 3 * 1048576 + 1};
    const long long rests[] = {0, 1, 1000, 4096, 409600};
    const std::regex rate(", [0-9]+\\.[0-9]{2} kByte/s");
    for (long long size : sizes) {
        file(static_cast<size_t>(size));
        for (long long rest : rests) {
            if (rest >= size) continue;
            script_forget(srv);
            srv.rules.clear();
            if (rest > 0) srv.files["/in/f.bin"] = data.substr(0, static_cast<size_t>(rest));
            run({});
            std::string label = std::to_string(size) + " from " + std::to_string(rest);
            EXPECT_EQ(r.exit_code, 0) << label << describe(r, srv);
            char summary[64];
            std::snprintf(summary, sizeof summary, "\t%12lld bytes, R kByte/s [Upload finished]\n",
                          size - rest);
            std::string want = "Upload " + path + " to 127.0.0.1\n" +
                               "File is being uploaded, please wait...\n" +
                               pieces_progress(size, rest) + summary;
            EXPECT_EQ(std::regex_replace(r.out, rate, ", R kByte/s"), want) << label;
            ASSERT_EQ(srv.uploads.size(), 1u) << label;
            EXPECT_EQ(srv.uploads[0].rest, rest) << label;
            EXPECT_TRUE(srv.uploads[0].bytes == data.substr(static_cast<size_t>(rest))) << label;
        }
    }
}

// A file that grows while it is sent: the server's completion reply does
// not make it whole, so it goes again at once on a new connection, without
// the wait; when the attempts run out that way the status is 1.
TEST_F(ScriptedUpload, FileChangedDuringTheTransferIsSentAgain) {
    struct {
        const char *retries;
        int exit_code;
        size_t conns;
    } cases[] = {{"1", 1, 1}, {"2", 0, 2}};
    for (const auto &c : cases) {
        script_forget(srv);
        file(10000);
        // The file grows after the attempt examined it, before any of its
        // bytes go: when the server answers the marker before STOR.
        srv.rules = {{.cmd = "REST", .conn = 1, .nth = 3, .before = [this] {
                          std::ofstream(path, std::ios::app) << std::string(500, 'g');
                      }}};
        run({"-r", c.retries});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.retries << describe(r, srv);
        ASSERT_EQ(srv.conns.size(), c.conns) << describe(r, srv);
        EXPECT_EQ(transcript(0).back(), "QUIT");
        EXPECT_EQ(r.err, "");
        if (c.conns == 2) {
            ASSERT_EQ(srv.uploads.size(), 2u);
            EXPECT_EQ(srv.uploads[1].bytes, data + std::string(500, 'g'));
        }
    }
}

// 64-bit sizes and offsets: a sparse local file of 5 GiB, random bytes at
// its end, and an earlier copy of exactly 4.5 GiB on the server.
TEST_F(ScriptedUpload, RestartBeyondFourGibibytes) {
    const long long local = 5368709120LL, remote = 4831838208LL;
    std::string tail = random_bytes(100000, 11);
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), local - 100000),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    // The copy's time shows it later than the file's in every zone: no
    // read-back is needed (nor could this server hold the copy to send it).
    srv.rules = {{.cmd = "SIZE", .nth = 1, .reply = "213 4831838208"},
                 {.cmd = "SIZE", .nth = 2, .reply = "213 5368709120"},
                 {.cmd = "MDTM", .reply = "213 20991231000000"}};
    srv.keep_bytes = false; // half a gibibyte is compared by its digest
    run({"-D"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv).substr(0, 4000);
    EXPECT_NE(r.out.find("Local file: " + path + " (5368709120)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Remote filesize: 4831838208\n"), std::string::npos);
    EXPECT_NE(r.out.find("---->REST 4831838208\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("wait...\n90%\r91%\r"), std::string::npos);
    EXPECT_NE(r.out.find("\t   536870912 bytes"), std::string::npos);
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_EQ(srv.uploads[0].rest, remote);
    ASSERT_EQ(static_cast<long long>(srv.uploads[0].received), local - remote);
    // What must have arrived: zeros up to the random tail, then the tail.
    data_digest want;
    const std::string zeros(1 << 20, '\0');
    for (long long left = local - remote - 100000; left > 0;) {
        size_t n = static_cast<size_t>(std::min<long long>(left, zeros.size()));
        digest_add(want, zeros.data(), n);
        left -= static_cast<long long>(n);
    }
    digest_add(want, tail.data(), tail.size());
    EXPECT_EQ(digest_value(srv.uploads[0].digest), digest_value(want));
}

} // namespace
} // namespace dorv::test

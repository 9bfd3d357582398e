// Real servers configured with the messages their users give them (a
// greeting of several lines, a login message), reached once directly and
// once through the fault proxy with every reply cut into one-byte pieces.
// Both ways the same commands go out and the same bytes arrive: how TCP
// happens to cut the replies must change nothing.
#include "dir/dir.h"
#include "fault/proxy.h"
#include "ftp/ftp.h"
#include "harness/servers.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {
namespace {

constexpr int UPSTREAM_PORT = 2121; // the server's port behind the proxy
constexpr int BYTE_PAUSE_US = 300;  // after each byte of a reply through the proxy

// Three lines each, long enough that pyftpdlib sends them as a multi-line
// reply, with inner lines that carry no code at all.
const std::vector<std::string> BANNER = {
    "Welcome to the dorv test server.",
    "Uploads go below up/; be kind to the disk.",
    "Line three of the greeting names 220, the code it ends with.",
};
const std::vector<std::string> LOGIN_MESSAGE = {
    "Hello, you are logged in.",
    "Your quota is one gibibyte; files older than a week are removed.",
    "Last night 230 of them were removed.",
};

struct input_file {
    const char *path; // below the input
    size_t size;
};
const input_file SINGLE[] = {{"data.bin", 200000}};
const input_file TREE[] = {{"a.bin", 70000}, {"sub/b.bin", 1}, {"sub/deep/c.bin", 12345}};

using real_param = std::tuple<server_kind, bool /* tree */, bool /* passive */>;

// Uploads of the input one after the other to one server, each into a
// target that holds nothing of the input yet.
struct runs {
    std::vector<int> results;
    std::vector<std::string> traces; // standard output of each: its -D trace
    int64_t pieces = 0;              // sends of reply bytes by the proxy (0: direct)
    int files_tried = 0;             // files the uploads were to deliver
    int files_same = 0;              // files that arrived byte for byte
    double seconds = 0;
};

// The ---->lines of a trace, the PORT argument's port numbers (which
// differ from run to run) replaced by p1,p2.
std::vector<std::string> command_lines(const std::string &trace) {
    std::vector<std::string> out;
    for (size_t at = trace.find("---->"); at != std::string::npos;
         at = trace.find("---->", at + 1)) {
        size_t end = trace.find('\n', at);
        std::string line = trace.substr(at, end == std::string::npos ? end : end - at);
        if (line.compare(0, 10, "---->PORT ") == 0) {
            size_t comma = line.find(',');
            for (int i = 0; i < 3 && comma != std::string::npos; i++)
                comma = line.find(',', comma + 1);
            if (comma != std::string::npos) line = line.substr(0, comma + 1) + "p1,p2\r";
        }
        out.push_back(line);
    }
    return out;
}

// What a server that reads commands while it still takes the data does
// with the size check written at the data's end depends on which it reads
// first, not on how replies are cut: a check it answered too soon is
// asked again once, right after the note that says so. Those lines (one a
// file at most) are left out of what is compared.
const char *const CHECK_ANSWERED_EARLY = "answered the size check before the transfer's end";

std::vector<std::string> compared_lines(std::string trace) {
    for (size_t note = trace.find(CHECK_ANSWERED_EARLY); note != std::string::npos;
         note = trace.find(CHECK_ANSWERED_EARLY, note + 1)) {
        size_t again = trace.find("---->SIZE ", note);
        if (again == std::string::npos) break;
        size_t end = trace.find('\n', again);
        trace.erase(again, end == std::string::npos ? std::string::npos : end + 1 - again);
    }
    return command_lines(trace);
}

class RealReplySplit : public ::testing::TestWithParam<real_param> {
  protected:
    std::string local; // the input lives here
    void TearDown() override {
        if (!local.empty()) remove_tree(local);
    }

    // repeats uploads of the input to a fresh server at o (through a proxy
    // at 127.0.0.1:21 when through_proxy), in this process with the trace on.
    void run(const server_options &o, bool through_proxy, int repeats, runs &r) {
        auto [kind, tree, passive] = GetParam();
        real_server srv;
        ASSERT_EQ(server_start(srv, kind, o), 0) << srv.error;
        if (kind == SERVER_VSFTPD) {
            ASSERT_EQ(server_put(srv, "up/.message", "Files here are public.\nSay hello.\n"), 0);
        }
        fault::proxy px;
        if (through_proxy) {
            fault::proxy_config cfg;
            cfg.upstream_ip = o.ip;
            cfg.upstream_port = o.port;
            cfg.reply_byte_pause_us = BYTE_PAUSE_US;
            ASSERT_EQ(fault::proxy_start(px, cfg), 0) << px.error;
        }
        auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < repeats; k++) {
            ftpinfo_reset();
            set_field(ftpinfo.user, srv.user);
            set_field(ftpinfo.pass, srv.pass);
            set_field(ftpinfo.server_ip, "127.0.0.1");
            set_field(ftpinfo.remote_base, "up/");
            set_field(ftpinfo.remote_dir, "up/");
            ftpinfo.passive = passive ? 1 : 0;
            ftpinfo.wait_min = 0;
            ftpinfo.retries = ftpinfo.retries_left = 1;
            runinfo.reply_timeout_ms = 10000;
            runinfo.connect_timeout_ms = 5000;
            runinfo.data_stall_timeout_ms = 10000;
            runinfo.file_pause_ms = 0;
            ftpinfo.debug = 1;
            testing::internal::CaptureStdout();
            if (tree) {
                // As from the command line: the tree named relative to here,
                // so that it lands as up/t/.
                std::string back = std::filesystem::current_path().string();
                std::filesystem::current_path(local);
                set_field(ftpinfo.local_dir, "t");
                r.results.push_back(upload_dir(ftpinfo.local_dir));
                std::filesystem::current_path(back);
            } else {
                std::string path = local + "/" + SINGLE[0].path;
                set_field(ftpinfo.local_file, path);
                set_field(ftpinfo.remote_file, SINGLE[0].path);
                ftpinfo.local_size = static_cast<int64_t>(SINGLE[0].size);
                r.results.push_back(upload_file());
            }
            r.traces.push_back(testing::internal::GetCapturedStdout());
            for (const auto &f : files()) {
                std::string want, got, at = server_path(srv, remote_path(f));
                ASSERT_EQ(read_file(local_path(f), want), 0);
                r.files_tried++;
                if (read_file(at, got) == 0 && got == want)
                    r.files_same++;
                else
                    ADD_FAILURE() << remote_path(f) << " did not arrive whole, upload " << k + 1;
                std::remove(at.c_str()); // the next upload starts without it
            }
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (through_proxy) {
            fault::proxy_stop(px);
            r.pieces = px.reply_pieces;
        }
        server_stop(srv);
    }

    std::vector<input_file> files() const {
        if (std::get<1>(GetParam())) return {std::begin(TREE), std::end(TREE)};
        return {std::begin(SINGLE), std::end(SINGLE)};
    }
    std::string local_path(const input_file &f) const {
        return local + (std::get<1>(GetParam()) ? "/t/" : "/") + f.path;
    }
    std::string remote_path(const input_file &f) const {
        return std::string(std::get<1>(GetParam()) ? "up/t/" : "up/") + f.path;
    }
};

TEST_P(RealReplySplit, OneBytePiecesChangeNothing) {
    auto [kind, tree, passive] = GetParam();
    std::string why;
    if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
    local = make_temp_dir("dorv-rsplit-");
    ASSERT_FALSE(local.empty());
    unsigned seed = 1;
    for (const auto &f : files()) {
        std::string path = local_path(f);
        ASSERT_EQ(make_dirs(path.substr(0, path.rfind('/'))), 0);
        ASSERT_EQ(write_file(path, random_bytes(f.size, seed++)), 0);
    }

    server_options direct;
    direct.banner = BANNER;
    direct.login_message = LOGIN_MESSAGE;
    direct.dir_message = true;
    server_options behind = direct;
    behind.port = UPSTREAM_PORT;

    // Each upload a connection per file; the first of a tree also makes
    // its directories, so each upload is compared with its own twin.
    int repeats = tree ? 2 : 5;
    runs whole, bytes;
    ASSERT_NO_FATAL_FAILURE(run(direct, false, repeats, whole));
    ASSERT_NO_FATAL_FAILURE(run(behind, true, repeats, bytes));

    std::vector<int> all_ok(static_cast<size_t>(repeats), 0);
    EXPECT_EQ(whole.results, all_ok);
    EXPECT_EQ(bytes.results, all_ok);
    // The greeting (and pyftpdlib's login message) really came in several
    // lines, and each is traced once per connection, whole.
    const std::string first_line = "220-" + BANNER[0] + "\r\n";
    size_t sessions = tree ? std::size(TREE) : 1;
    size_t commands = 0, equal = 0;
    for (size_t k = 0; k < static_cast<size_t>(repeats); k++) {
        SCOPED_TRACE("upload " + std::to_string(k + 1));
        for (const std::string *t : {&whole.traces[k], &bytes.traces[k]}) {
            size_t n = 0;
            for (size_t at = t->find(first_line); at != std::string::npos;
                 at = t->find(first_line, at + 1))
                n++;
            EXPECT_EQ(n, sessions) << t->substr(0, 3000);
            if (kind == SERVER_PYFTPDLIB) {
                EXPECT_NE(t->find("230-" + LOGIN_MESSAGE[0] + "\r\n" + LOGIN_MESSAGE[1]),
                          std::string::npos)
                    << t->substr(0, 3000);
            }
        }
        std::vector<std::string> want = compared_lines(whole.traces[k]);
        EXPECT_GT(want.size(), 8u);
        EXPECT_EQ(compared_lines(bytes.traces[k]), want);
        commands += want.size();
        equal += compared_lines(bytes.traces[k]) == want;
    }
    // Each reply byte in a send of its own: at least the greetings' bytes.
    EXPECT_GT(bytes.pieces, static_cast<int64_t>(first_line.size() * sessions * repeats));

    std::printf("[ figures ] %s %s %s: whole replies %d/%d files arrived (%.1f s); one-byte "
                "pieces (%lld sends) %d/%d arrived (%.1f s); %zu/%d transcripts equal "
                "(%zu commands)\n",
                server_name(kind), tree ? "tree" : "file", passive ? "passive" : "active",
                whole.files_same, whole.files_tried, whole.seconds,
                static_cast<long long>(bytes.pieces), bytes.files_same, bytes.files_tried,
                bytes.seconds, equal, repeats, commands);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealReplySplit,
                         ::testing::Combine(::testing::Values(SERVER_VSFTPD, SERVER_PYFTPDLIB),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<real_param> &i) {
                             return std::string(server_name(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_tree" : "_file") +
                                    (std::get<2>(i.param) ? "_passive" : "_active");
                         });

} // namespace
} // namespace dorv::test

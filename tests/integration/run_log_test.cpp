// The run's log (--log): one JSON object per line, appended, one per file
// and one at the end of the run. Read back with a JSON parser, line by
// line, after runs that write to one log at the same time.
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

constexpr int NOBODY = 65534;
const std::string BAD_NAME = "bad\xff\xfe.bin"; // not UTF-8

std::string hex(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// Every line of the log parsed; a line that does not parse fails the test.
std::vector<nlohmann::json> parse_log(const std::string &text) {
    std::vector<nlohmann::json> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "the log's last line has no line break";
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not one JSON object: " << line;
        EXPECT_TRUE(j.is_object()) << line;
        if (j.is_object()) lines.push_back(j);
        at = end + 1;
    }
    return lines;
}

class RunLog : public ::testing::TestWithParam<server_kind> {
  protected:
    real_server srv;
    std::string local;

    void SetUp() override {
        std::string why;
        if (server_usable(GetParam(), why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, GetParam()), 0) << srv.error;
        local = make_temp_dir("dorv-log-");
        ASSERT_FALSE(local.empty());
        ASSERT_EQ(::chmod(local.c_str(), 0777), 0);
    }
    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    std::vector<std::string> args(const std::string &input, const std::string &target,
                                  std::vector<std::string> extra = {}) {
        std::vector<std::string> a{"-u",  srv.user, "-p",   srv.pass, "-h", "127.0.0.1", "-i",
                                   input, "-d",     target, "-w",     "0",  "-r",        "2"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// Two runs, each of a tree with files that arrive, one the server refuses
// (a directory stands at its name), one that cannot be read and one whose
// name is not UTF-8, log to one file at once: every line parses, each
// file has its one line saying what became of it, and each run its end.
TEST_P(RunLog, TwoRunsAtOnceEachLineWholeAndTrue) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dorv as another user";
    constexpr int FILES = 12;
    ASSERT_EQ(make_dirs(local + "/tree"), 0);
    ASSERT_EQ(::chmod((local + "/tree").c_str(), 0755), 0);
    std::map<std::string, std::string> sent;
    for (int i = 0; i < FILES; i++) {
        std::string name = "f" + std::to_string(i) + ".bin";
        sent[name] = random_bytes(1000 + 300 * i, i);
        ASSERT_EQ(write_file(local + "/tree/" + name, sent[name]), 0);
    }
    sent[BAD_NAME] = "odd name";
    ASSERT_EQ(write_file(local + "/tree/" + BAD_NAME, sent[BAD_NAME]), 0);
    ASSERT_EQ(write_file(local + "/tree/dir.bin", "refused"), 0);
    ASSERT_EQ(write_file(local + "/tree/locked.bin", "unreadable"), 0);
    for (const auto &f : sent)
        ASSERT_EQ(::chmod((local + "/tree/" + f.first).c_str(), 0644), 0);
    ASSERT_EQ(::chmod((local + "/tree/dir.bin").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((local + "/tree/locked.bin").c_str(), 0), 0);
    for (const char *t : {"one", "two"})
        ASSERT_EQ(server_put(srv, std::string(t) + "/tree/dir.bin/keep", "k"), 0);

    std::string log = local + "/run.log";
    ASSERT_EQ(write_file(log, "{\"kept\":\"a line of an earlier run\"}\n"), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    run_result r[2];
    const char *targets[2] = {"one", "two"};
    std::thread runs[2];
    for (int k = 0; k < 2; k++)
        runs[k] = std::thread([&, k] {
            run_options o;
            o.cwd = local;
            o.uid = NOBODY;
            o.limit_ms = 90000;
            run_dorv(args("tree", targets[k], {"-j", "3", "--log", log}), r[k], o);
        });
    for (auto &t : runs)
        t.join();

    std::string text;
    ASSERT_EQ(read_file(log, text), 0);
    std::vector<nlohmann::json> lines = parse_log(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["kept"], "a line of an earlier run") << "the log was not appended to";
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(r[k].exit_code, 1) << describe(r[k]);
        std::string prefix = std::string(targets[k]) + "/tree/";
        std::map<std::string, nlohmann::json> files;
        for (const auto &j : lines) {
            if (j.value("event", "") == "file" && j.value("remote", "").rfind(prefix, 0) == 0) {
                // The key of a name that is not UTF-8 is its bytes.
                std::string remote = j.contains("remote_hex") ? j["remote_hex"].get<std::string>()
                                                              : hex(j["remote"].get<std::string>());
                EXPECT_EQ(files.count(remote), 0u) << "two lines for " << j.dump();
                files[remote] = j;
            }
        }
        EXPECT_EQ(files.size(), sent.size() + 2) << text;
        for (const auto &f : sent) {
            std::string key = hex(prefix + f.first);
            ASSERT_EQ(files.count(key), 1u) << f.first << "\n" << text;
            const nlohmann::json &j = files[key];
            if (f.first == BAD_NAME) {
                // The server may or may not take such a name; the line
                // names the local file by its bytes either way.
                EXPECT_EQ(j["local_hex"], hex("tree/" + f.first)) << j.dump();
                continue;
            }
            EXPECT_EQ(j["outcome"], "sent") << j.dump();
            EXPECT_EQ(j["local"], "tree/" + f.first);
            EXPECT_EQ(j["size"], f.second.size());
            EXPECT_EQ(j["bytes_sent"], f.second.size());
            EXPECT_EQ(j["restart_at"], 0);
            EXPECT_EQ(j["attempts"], 1);
            EXPECT_GE(j["seconds"].get<double>(), 0.0);
            std::string got;
            EXPECT_EQ(read_file(server_path(srv, prefix + f.first), got), 0);
            EXPECT_TRUE(got == f.second) << f.first;
        }
        const nlohmann::json &refused = files[hex(prefix + "dir.bin")];
        EXPECT_EQ(refused["outcome"], "refused") << refused.dump();
        EXPECT_EQ(refused.value("reply", "").substr(0, 2), "55") << refused.dump();
        EXPECT_EQ(refused["attempts"], 1) << refused.dump();
        const nlohmann::json &locked = files[hex(prefix + "locked.bin")];
        EXPECT_EQ(locked["outcome"], "refused") << locked.dump();
        EXPECT_NE(locked.value("error", "").find("Permission denied"), std::string::npos)
            << locked.dump();
    }
    // One end line per run, each with the run's totals.
    int ends = 0;
    for (const auto &j : lines) {
        if (j.value("event", "") != "end") continue;
        ends++;
        EXPECT_EQ(j["files"], FILES + 3) << j.dump();
        EXPECT_EQ(j["exit_status"], 1) << j.dump();
        EXPECT_GE(j["sent"].get<int>(), FILES) << j.dump();
        EXPECT_GE(j["refused"].get<int>(), 2) << j.dump();
    }
    EXPECT_EQ(ends, 2) << text;
}

INSTANTIATE_TEST_SUITE_P(Servers, RunLog, ::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD),
                         [](const auto &i) { return std::string(server_name(i.param)); });

// A log that cannot be opened ends the run before anything is sent, with
// status 1; a single file's run logs its file and its end, with the status
// the shell sees.
TEST(RunLogAlone, UnopenableLogSendsNothing) {
    run_result r;
    ASSERT_EQ(run_dorv({"-u", "u", "-p", "p", "-h", "127.0.0.1", "-i", DORV_SOURCE_DIR "/README.md",
                        "-d", "in", "--log", "/nonexistent-dir/run.log"},
                       r),
              0);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err,
              "Cannot open the log file: /nonexistent-dir/run.log: No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(RunLogAlone, SingleFileLogsItsFileAndTheStatusSeen) {
    std::string dir = make_temp_dir("dorv-log-");
    ASSERT_FALSE(dir.empty());
    std::string log = dir + "/l.json";
    run_result r;
    // Nothing listens: the one attempt fails.
    ASSERT_EQ(run_dorv({"-u", "u", "-p", "p", "-h", "127.0.0.1", "-i", DORV_SOURCE_DIR "/README.md",
                        "-d", "in", "-r", "1", "--log", log},
                       r),
              0);
    std::string text;
    ASSERT_EQ(read_file(log, text), 0);
    remove_tree(dir);
    std::vector<nlohmann::json> lines = parse_log(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0]["outcome"], "failed");
    EXPECT_EQ(lines[0]["remote"], "in/README.md");
    EXPECT_NE(lines[0].value("error", "").find("could not connect"), std::string::npos) << text;
    EXPECT_EQ(lines[1]["event"], "end");
    EXPECT_EQ(lines[1]["exit_status"], r.exit_code) << describe(r);
    EXPECT_EQ(lines[1]["failed"], 1);
}

} // namespace
} // namespace dorv::test

// Temporary names (-T): a file is stored as .NAME.dorv-part and renamed
// once whole. Through the fault proxy to pyftpdlib, a cut leaves the old
// copy alone and the next run resumes the temporary one; against the
// scripted server, the renames a server refuses.
#include "fault/proxy.h"
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::test {
namespace {

int count_lines(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0) n++;
    return n;
}

class TempCut : public ::testing::TestWithParam<bool> {
  protected:
    fault::proxy proxy;
    fault::upstream_server server;
    std::string work;
    const std::string old_bytes = random_bytes(150000, 7);
    const std::string new_bytes = random_bytes(200000, 8);

    void SetUp() override {
        work = make_temp_dir("dorv-temp-");
        ASSERT_FALSE(work.empty());
        ASSERT_EQ(make_dirs(work + "/root/" + remote_dir()), 0);
        ASSERT_EQ(make_dirs(work + "/local/pub"), 0);
        ASSERT_EQ(write_file(work + "/local/pub/f.bin", new_bytes), 0);
        ASSERT_EQ(set_mtime(work + "/local/pub/f.bin", -3600), 0);
        ASSERT_EQ(write_file(work + "/root/" + remote_dir() + "/f.bin", old_bytes), 0);
        ASSERT_EQ(
            fault::upstream_start(server, "127.0.0.2", 2121, work + "/root", work + "/server.log"),
            0);
    }
    void TearDown() override {
        fault::proxy_stop(proxy);
        fault::upstream_stop(server);
        if (!HasFailure()) remove_tree(work);
    }
    // With -s a tree of the one file, else the file itself.
    std::string remote_dir() { return GetParam() ? "up/pub" : "up"; }
    void run(const fault::proxy_config &cfg, run_result &r) {
        ASSERT_EQ(fault::proxy_start(proxy, cfg), 0) << proxy.error;
        std::vector<std::string> args{"-D",        "-T", "-u", server.user, "-p", server.pass, "-h",
                                      "127.0.0.1", "-d", "up", "-w",        "0",  "-r",        "1"};
        if (GetParam()) {
            args.insert(args.end(), {"-s", "-i", "pub"});
        } else {
            args.insert(args.end(), {"-i", "pub/f.bin"});
        }
        run_options o;
        o.cwd = work + "/local";
        ASSERT_EQ(run_dorv(args, r, o), 0);
        fault::proxy_stop(proxy);
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
};

TEST_P(TempCut, CutKeepsTheOldCopyAndTheNextRunResumesTheTemporaryOne) {
    std::string final_path = work + "/root/" + remote_dir() + "/f.bin";
    std::string temp_path = work + "/root/" + remote_dir() + "/.f.bin.dorv-part";
    fault::proxy_config cut;
    cut.cuts = {60000};
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run(cut, r));
    EXPECT_NE(r.exit_code, 0) << describe(r);
    std::string got;
    ASSERT_EQ(read_file(final_path, got), 0);
    EXPECT_EQ(got, old_bytes); // the old copy, whole, under the final name
    std::string part;
    ASSERT_EQ(read_file(temp_path, part), 0);
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), new_bytes.size());
    EXPECT_EQ(part, new_bytes.substr(0, part.size()));
    EXPECT_EQ(count_of(r.out, "---->RNFR"), 0) << r.out;

    ASSERT_NO_FATAL_FAILURE(run(fault::proxy_config{}, r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("---->REST " + std::to_string(part.size()) + "\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("---->RNFR .f.bin.dorv-part\r\n"), std::string::npos) << r.out;
    ASSERT_EQ(read_file(final_path, got), 0);
    EXPECT_EQ(got, new_bytes);
    // Nothing left over: the directory holds the final name alone.
    EXPECT_EQ(tree_listing(work + "/root/" + remote_dir()),
              (std::set<std::string>{"f f.bin " + std::to_string(new_bytes.size())}));
}

INSTANTIATE_TEST_SUITE_P(Modes, TempCut, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "OneSession" : "SingleFile"; });

// --- renames the server refuses, against the scripted server ----------------

class TempScript : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir;
    run_result r;
    void SetUp() override {
        dir = make_temp_dir("dorv-temps-");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(write_file(dir + "/f.txt", "12345"), 0);
    }
    void TearDown() override {
        script_stop(srv);
        remove_tree(dir);
    }
    void run(const std::string &retries) {
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        run_options o;
        o.cwd = dir;
        ASSERT_EQ(run_dorv({"-T", "-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-i", "f.txt", "-d",
                            "up", "-w", "0", "-r", retries},
                           r, o),
                  0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << describe(r) << script_dialog(srv);
    }
    std::vector<std::string> tail(size_t n) {
        const auto &l = srv.conns.back().lines;
        return std::vector<std::string>(l.end() - static_cast<long>(std::min(n, l.size())),
                                        l.end());
    }
};

TEST_F(TempScript, StoredUnderTheTemporaryNameThenRenamed) {
    srv.rules = {{.cmd = "RNFR", .reply = "350 ready"}, {.cmd = "RNTO", .reply = "250 renamed"}};
    ASSERT_NO_FATAL_FAILURE(run("1"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(tail(8), (std::vector<std::string>{"SIZE .f.txt.dorv-part", "PASV", "REST 0",
                                                 "STOR .f.txt.dorv-part", "SIZE .f.txt.dorv-part",
                                                 "RNFR .f.txt.dorv-part", "RNTO f.txt", "QUIT"}))
        << script_dialog(srv);
}

// A user who may not rename: no attempt can get past it; the temporary copy
// stays, and the message names the rename and both names.
TEST_F(TempScript, RefusedRenameEndsTheFileWithStatusOne) {
    srv.rules = {{.cmd = "RNFR", .reply = "550 Not enough privileges"}};
    ASSERT_NO_FATAL_FAILURE(run("3"));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    EXPECT_NE(
        r.err.find("Rename of .f.txt.dorv-part to f.txt refused: 550 Not enough privileges\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(srv.files.count("/up/.f.txt.dorv-part"), 1u);
    EXPECT_EQ(srv.files.count("/up/f.txt"), 0u);
    EXPECT_EQ(count_lines(srv.conns[0].lines, "DELE"), 0) << script_dialog(srv);
}

// A server that will not rename onto an existing name: the old copy is
// deleted and the rename tried again.
TEST_F(TempScript, RenameOntoAnExistingNameDeletesItFirst) {
    srv.rules = {{.cmd = "RNFR", .reply = "350 ready"},
                 {.cmd = "RNTO", .nth = 1, .reply = "553 File exists"},
                 {.cmd = "RNTO", .nth = 2, .reply = "250 renamed"},
                 {.cmd = "DELE", .reply = "250 deleted"}};
    ASSERT_NO_FATAL_FAILURE(run("1"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(tail(6),
              (std::vector<std::string>{"RNFR .f.txt.dorv-part", "RNTO f.txt", "DELE f.txt",
                                        "RNFR .f.txt.dorv-part", "RNTO f.txt", "QUIT"}))
        << script_dialog(srv);
}

// A refusal for now (4xx) is a failed attempt like any other: the next one
// finds the whole temporary copy and renames it.
TEST_F(TempScript, TransientRefusalIsRetried) {
    srv.rules = {{.cmd = "RNFR", .conn = 1, .reply = "450 busy"},
                 {.cmd = "RNFR", .conn = 2, .reply = "350 ready"},
                 {.cmd = "RNTO", .reply = "250 renamed"}};
    ASSERT_NO_FATAL_FAILURE(run("2"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv.conns.size(), 2u) << script_dialog(srv);
    EXPECT_EQ(count_lines(srv.conns[1].lines, "RNTO f.txt"), 1) << script_dialog(srv);
    EXPECT_NE(r.err.find("Rename of .f.txt.dorv-part to f.txt refused: 450 busy\n"),
              std::string::npos)
        << r.err;
}

} // namespace
} // namespace dorv::test

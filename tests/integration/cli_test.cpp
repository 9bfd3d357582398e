// The built dorv's command line: the exact texts and exit statuses of the
// runs that upload nothing.
#include "harness/run.h"
#include "harness/servers.h"
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::test {
namespace {

const std::string USAGE_TEXT = "dorv options:\n"
                               "\t-u)* user name\n"
                               "\t-p)* password\n"
                               "\t-t) turn on port mode ftp (default is passive mode)\n"
                               "\t-h)* server hostname\n"
                               "\t-i)* input filename (to be uploaded, recursive mode for "
                               "directory)\n"
                               "\t-d)* target directory name (storage location on server)\n"
                               "\t-r) retry count (0 means infinite, default infinite)\n"
                               "\t-w) retry wait interval in minute (default 1)\n"
                               "\t-f) force dorv not to be aggressive (default is aggressive)\n"
                               "\t-m) do not resume upload (default is always resume)\n"
                               "\t-o) overwrite remote file even if same size as local\n"
                               "\t-D) debug mode\n"
                               "\t-v) version\n"
                               "\t* are required command line options\n";

class Cli : public ::testing::Test {
  protected:
    std::string dir;
    std::string file;
    void SetUp() override {
        dir = make_temp_dir("dorv-cli-");
        ASSERT_FALSE(dir.empty());
        file = dir + "/f.txt";
        ASSERT_EQ(write_file(file, "hello"), 0);
    }
    void TearDown() override { remove_tree(dir); }
};

TEST_F(Cli, RunsThatUploadNothing) {
    struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out, err;
    } cases[] = {
        {{"-v"}, 0, "dorv version: 0.3.1\n", ""},
        {{"-D", "-v", "-x"}, 0, "dorv version: 0.3.1\n", ""},
        {{}, EXIT_USAGE, "", "usage: " + USAGE_TEXT},
        {{"-x"}, EXIT_USAGE, "", "illegal option -- x\nusage: " + USAGE_TEXT + "\n"},
        {{"-m", "-u"},
         EXIT_USAGE,
         "",
         "option requires an argument -- u\nusage: " + USAGE_TEXT + "\n"},
        // Each required option missing in turn; -u is not required.
        {{"-h", "127.0.0.1", "-i", "F", "-d", "up"}, EXIT_USAGE, "", "usage: " + USAGE_TEXT},
        {{"-p", "", "-h", "127.0.0.1", "-i", "F", "-d", "up"},
         EXIT_USAGE,
         "",
         "usage: " + USAGE_TEXT},
        {{"-p", "pw", "-i", "F", "-d", "up"}, EXIT_USAGE, "", "usage: " + USAGE_TEXT},
        {{"-p", "pw", "-h", "127.0.0.1", "-d", "up"}, EXIT_USAGE, "", "usage: " + USAGE_TEXT},
        {{"-p", "pw", "-h", "127.0.0.1", "-i", "F"}, EXIT_USAGE, "", "usage: " + USAGE_TEXT},
        // The scan stops at the first word that is not an option.
        {{"-u", "a", "stray", "-p", "pw", "-h", "127.0.0.1", "-i", "F", "-d", "up"},
         EXIT_USAGE,
         "",
         "usage: " + USAGE_TEXT},
        {{"-u", std::string(33, 'u')}, 1, "", "user name too long"},
        {{"-p", std::string(65, 'p')}, 1, "", "password too long"},
        {{"-h", "no-such-host.invalid"}, 1, "", "Cannot determinete remote host ip addr"},
        {{"-i", "/no/such/file"}, 1, "", "Cannot stat local file!"},
        {{"-p", "pw", "-h", "127.0.0.1", "-i", "/dev/null", "-d", "up"},
         1,
         "",
         "Local input is neither a regular file nor a directory\n"},
    };
    for (auto &c : cases) {
        for (auto &a : c.args)
            if (a == "F") a = file;
        run_result r;
        ASSERT_EQ(run_dorv(c.args, r), 0);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// A CR or LF would turn one command into two: refused before anything is
// sent (nothing listens on port 21 here, so a connect attempt would show).
TEST_F(Cli, LineBreaksInValuesAreRefusedBeforeConnecting) {
    std::string odd = dir + "/evil\r\nDELE x";
    ASSERT_EQ(write_file(odd, "x"), 0);
    const std::vector<std::string> base = {"-p", "pw", "-h", "127.0.0.1", "-w", "0", "-r", "1"};
    const std::vector<std::vector<std::string>> cases = {
        {"-u", "anna\r\nDELE x", "-i", file, "-d", "up"},
        {"-p", "pw\nDELE x", "-i", file, "-d", "up"},
        {"-i", file, "-d", "up\r\nRMD x"},
        {"-i", odd, "-d", "up"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.begin(), c.end());
        run_result r;
        ASSERT_EQ(run_dorv(args, r), 0);
        std::string label = testing::PrintToString(c);
        EXPECT_EQ(r.exit_code, 1) << label;
        EXPECT_NE(r.err.find("must not contain a carriage return or line feed\n"),
                  std::string::npos)
            << label << r.err;
        EXPECT_EQ(r.err.find("client:"), std::string::npos) << label << r.err;
        EXPECT_EQ(r.out, "") << label;
    }
}

TEST_F(Cli, UnreachableServerIsRetriedAndReportedAsFailed) {
    run_result r;
    ASSERT_EQ(
        run_dorv({"-p", "pw", "-h", "127.0.0.1", "-i", file, "-d", "up", "-w", "0", "-r", "2"}, r),
        0);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "Upload " + file + " to 127.0.0.1\n");
    const std::string refused = "client: can't bind to local address: Connection refused\n";
    EXPECT_EQ(r.err, refused + "Waiting to restart...\n" + refused + "Waiting to restart...\n");
}

} // namespace
} // namespace dorv::test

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

// Runs the built dorv with a given argument list and checks its exit status, standard output and
// standard error, mostly as whole strings. The constants and missing() build the expected texts,
// and the fixture gives a test its own directory with one small local file. Most tests loop over a
// table of argument lists, start one run per row and compare the result with that row. As
// USAGE_TEXT is part of most of the expected errors, a change to any option's help line has to be
// made here too, down to the tabs and the last line break.
const std::string USAGE_TEXT =
    "dorv options:\n"
    "\t-u, --user)* user name\n"
    "\t-p, --password)* password (or DORV_PASSWORD, or ~/.netrc)\n"
    "\t-t, --active) turn on port mode ftp (default is passive mode)\n"
    "\t-h, --host)* server hostname\n"
    "\t-i, --input)* input filename (to be uploaded, recursive mode for directory)\n"
    "\t-d, --target)* target directory name (storage location on server)\n"
    "\t-r, --retries) retry count (0 means infinite, default infinite)\n"
    "\t-w, --retry-wait) retry wait interval in minute (default 1)\n"
    "\t-f, --no-create-dirs) force dorv not to be aggressive (default is aggressive)\n"
    "\t-m, --no-resume) do not resume upload (default is always resume)\n"
    "\t-o, --overwrite) overwrite remote file even if same size as local\n"
    "\t-s, --one-session) one session for a whole directory (default is a login per file)\n"
    "\t-j, --sessions) sessions side by side for a directory, 1 to 16 (implies -s)\n"
    "\t-D, --debug) debug mode\n"
    "\t-q, --quiet) quiet: no progress or summary lines (errors are still shown)\n"
    "\t-e, --tls) encrypt with TLS (explicit FTPS), the server's certificate verified\n"
    "\t-c, --cacert) PEM file of the certificates to trust instead of the system's (with -e)\n"
    "\t-P, --port) server port (default 21)\n"
    "\t-N, --newer) only new or changed files (a copy of the same size, not older, is left "
    "alone)\n"
    "\t-T, --temp-names) store each file under a temporary name, renamed once it is whole\n"
    "\t-M, --move) move: remove each local file once its upload is verified\n"
    "\t-x, --exclude) leave out names matching a shell pattern (directory upload, "
    "repeatable)\n"
    "\t-l, --limit-rate) limit the upload rate to bytes per second (K, M, G suffix: KiB, MiB, "
    "GiB)\n"
    "\t--verify) compare the server's digest of each upload with the local file's (where "
    "offered)\n"
    "\t--delete) after a directory upload with no errors, delete on the server what is gone "
    "here\n"
    "\t-n, --dry-run) dry run: say what would be sent, renamed and deleted, change nothing\n"
    "\t-v, --version) version\n"
    "\t--log) append one JSON line per file and one at the end of the run to this file\n"
    "\t--help) print this usage text and exit\n"
    "\t* are required command line options\n";

// Holds no usage text itself. The cases that expect it add "usage: " and USAGE_TEXT, without the
// additional line break that PORT_ERROR and its neighbours end with.
const std::string NO_PASSWORD = "No password: give it with -p, in the environment variable "
                                "DORV_PASSWORD, or in a netrc file entry for the host\n";

// Built from USAGE_TEXT while the program starts up. Constants of one source file are initialised
// from top to bottom, so this one and the two after it must stay below USAGE_TEXT, or they would
// be put together from a string that does not exist yet.
const std::string PORT_ERROR =
    "The port (-P) must be a number from 1 to 65535\nusage: " + USAGE_TEXT + "\n";
// One text serves for a word, a sign, trailing letters, an empty value and a number too large to
// hold, so the cases below differ only in what they pass to -r.
const std::string RETRY_ERROR =
    "The retry count (-r) must be a whole number (0 for no limit)\nusage: " + USAGE_TEXT + "\n";
// The message names 35791 as the last wait allowed, and the table tries 35792, one above it. If
// the limit moves, both have to move together.
const std::string WAIT_ERROR =
    "The retry wait (-w) must be a whole number of minutes from 0 to 35791\nusage: " + USAGE_TEXT +
    "\n";

// Builds the error for required options that were not given, one line per name in the order
// passed. For {"-i (input filename)"} it gives "Missing required option -i (input filename)", a
// line break, and then the usage text. The comparison is exact, so callers must list the names in
// dorv's own order: host, input, target.
std::string missing(const std::vector<std::string> &names) {
    std::string text;
    for (const auto &n : names)
        text += "Missing required option " + n + "\n";
    // Ends with USAGE_TEXT's own line break and no second one, unlike the errors for a bad option
    // or a bad value, which end with an empty line.
    return text + "usage: " + USAGE_TEXT;
}

// GoogleTest makes a new fixture object for each test, so no test sees files left by another, and
// a test may add its own files to dir without cleaning up.
class Cli : public ::testing::Test {
  protected:
    std::string dir;
    std::string file;
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running, so the tests can rely on
        // both the directory and the file being there.
        dir = make_temp_dir("dorv-cli-");
        ASSERT_FALSE(dir.empty());
        file = dir + "/f.txt";
        ASSERT_EQ(write_file(file, "hello"), 0);
    }
    void TearDown() override { remove_tree(dir); }
};

// Each row is one complete run. The rows cover requests that end well (-v, --help), errors in the
// options themselves, and values that are well formed but cannot be used, such as a host without
// an address. The first two groups end with 0 or EXIT_USAGE, the last with 1. Rows with "-x" as
// their last word show that the scan ends at -v or --help, as an -x without its argument would
// otherwise be an error.
TEST_F(Cli, RunsThatUploadNothing) {
    struct {
        std::vector<std::string> args;
        int exit_code;
        // Both are compared in full, so an empty string means that nothing at all may be written
        // there. In err, "%F" stands for the path of the fixture's file.
        std::string out, err;
    } cases[] = {
        {{"-v"}, 0, "dorv version: " DORV_VERSION "\n", ""},
        {{"-D", "-v", "-x"}, 0, "dorv version: " DORV_VERSION "\n", ""},
        {{"--version"}, 0, "dorv version: " DORV_VERSION "\n", ""},
        {{"--help"}, 0, "usage: " + USAGE_TEXT, ""},
        {{"-m", "--help", "-x"}, 0, "usage: " + USAGE_TEXT, ""},
        // After the scan has stopped, a long word is no request.
        {{"--", "--help"},
         EXIT_USAGE,
         "",
         missing({"-h (server hostname)", "-i (input filename)", "-d (target directory name)"})},
        // A long name that is none of the options, or begins several, is a
        // usage error as an unknown letter is.
        {{"--helpme"}, EXIT_USAGE, "", "illegal option --helpme\nusage: " + USAGE_TEXT + "\n"},
        {{"--h"},
         EXIT_USAGE,
         "",
         "ambiguous option --h (--host, --help)\nusage: " + USAGE_TEXT + "\n"},
        {{"--he"}, 0, "usage: " + USAGE_TEXT, ""},
        {{"--version=2"},
         EXIT_USAGE,
         "",
         "option takes no argument --version\nusage: " + USAGE_TEXT + "\n"},
        {{"-m", "--user"},
         EXIT_USAGE,
         "",
         "option requires an argument --user\nusage: " + USAGE_TEXT + "\n"},
        {{"--retries=two"}, EXIT_USAGE, "", RETRY_ERROR},
        {{"--port", "0"}, EXIT_USAGE, "", PORT_ERROR},
        {{"--password=pw", "--host=127.0.0.1", "--target", "up"},
         EXIT_USAGE,
         "",
         missing({"-i (input filename)"})},
        {{},
         EXIT_USAGE,
         "",
         missing({"-h (server hostname)", "-i (input filename)", "-d (target directory name)"})},
        {{"-y"}, EXIT_USAGE, "", "illegal option -- y\nusage: " + USAGE_TEXT + "\n"},
        {{"-m", "-u"},
         EXIT_USAGE,
         "",
         "option requires an argument -- u\nusage: " + USAGE_TEXT + "\n"},
        // Each required option missing in turn, named; -u is not required.
        // No password from -p, the environment or a netrc file says so.
        {{"-h", "127.0.0.1", "-i", "F", "-d", "up"},
         EXIT_USAGE,
         "",
         NO_PASSWORD + "usage: " + USAGE_TEXT},
        {{"-p", "", "-h", "127.0.0.1", "-i", "F", "-d", "up"},
         EXIT_USAGE,
         "",
         NO_PASSWORD + "usage: " + USAGE_TEXT},
        {{"-h", "127.0.0.1", "-d", "up"}, EXIT_USAGE, "", missing({"-i (input filename)"})},
        {{"-p", "pw", "-i", "F", "-d", "up"}, EXIT_USAGE, "", missing({"-h (server hostname)"})},
        {{"-p", "pw", "-h", "127.0.0.1", "-d", "up"},
         EXIT_USAGE,
         "",
         missing({"-i (input filename)"})},
        {{"-p", "pw", "-h", "127.0.0.1", "-i", "F"},
         EXIT_USAGE,
         "",
         missing({"-d (target directory name)"})},
        // The scan stops at the first word that is not an option.
        {{"-u", "a", "stray", "-p", "pw", "-h", "127.0.0.1", "-i", "F", "-d", "up"},
         EXIT_USAGE,
         "",
         missing({"-h (server hostname)", "-i (input filename)", "-d (target directory name)"})},
        // Retry counts and waits are whole numbers and nothing else.
        {{"-r", "two"}, EXIT_USAGE, "", RETRY_ERROR},
        {{"-r", "-1"}, EXIT_USAGE, "", RETRY_ERROR},
        {{"-r", "3x"}, EXIT_USAGE, "", RETRY_ERROR},
        {{"-r", "+3"}, EXIT_USAGE, "", RETRY_ERROR},
        {{"-r", ""}, EXIT_USAGE, "", RETRY_ERROR},
        {{"-r", "99999999999"}, EXIT_USAGE, "", RETRY_ERROR},
        {{"-w", "x"}, EXIT_USAGE, "", WAIT_ERROR},
        {{"-w", "-2"}, EXIT_USAGE, "", WAIT_ERROR},
        {{"-w", "1.5"}, EXIT_USAGE, "", WAIT_ERROR},
        {{"-w", "35792"}, EXIT_USAGE, "", WAIT_ERROR},
        {{"-w", " 1"}, EXIT_USAGE, "", WAIT_ERROR},
        // A port is a whole number from 1 to 65535, nothing else.
        {{"-P", "0"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", "65536"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", "99999999999999999999"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", "-21"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", "+21"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", "21x"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", "0x15"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", " 21"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", "ftp"}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P", ""}, EXIT_USAGE, "", PORT_ERROR},
        {{"-P"}, EXIT_USAGE, "", "option requires an argument -- P\nusage: " + USAGE_TEXT + "\n"},
        // Certificates to trust mean nothing without TLS.
        {{"-c", "ca.pem", "-p", "pw", "-h", "127.0.0.1", "-i", "F", "-d", "up"},
         EXIT_USAGE,
         "",
         "-c names certificates for -e, which was not given\nusage: " + USAGE_TEXT + "\n"},
        // An unusable trust file ends the run before any connection.
        {{"-e", "-c", "/no/such.pem", "-p", "pw", "-h", "127.0.0.1", "-i", "F", "-d", "up"},
         1,
         "",
         "cannot load the trusted certificates of /no/such.pem"},
        {{"-e", "-c", "F", "-p", "pw", "-h", "127.0.0.1", "-i", "F", "-d", "up"},
         1,
         "",
         "cannot load the trusted certificates of %F"},
        {{"-u", std::string(33, 'u')}, 1, "", "user name too long"},
        {{"-p", std::string(65, 'p')}, 1, "", "password too long"},
        {{"-h", "no-such-host.invalid"},
         1,
         "",
         "Cannot determinete remote host ip addr: no-such-host.invalid: no address found\n"},
        {{"-i", "/no/such/file"},
         1,
         "",
         "Cannot stat local file! /no/such/file: No such file or directory\n"},
        {{"-p", "pw", "-h", "127.0.0.1", "-i", "/dev/null", "-d", "up"},
         1,
         "",
         "Local input is neither a regular file nor a directory: /dev/null\n"},
    };
    // Taken by a reference that is not const, because the placeholders are replaced in the row
    // itself before the run and the comparison.
    for (auto &c : cases) {
        // Only an argument that is exactly "F" becomes the path of the fixture's file; an F inside
        // a longer word stays as it is.
        for (auto &a : c.args)
            if (a == "F") a = file;
        // The marker in err has a percent sign because a bare F also occurs in the usage text.
        // Only the first "%F" is replaced, and the 2 is the marker's length.
        if (size_t at = c.err.find("%F"); at != std::string::npos) c.err.replace(at, 2, file);
        run_result r;
        // No password but the one given: none in the environment or a netrc.
        run_options o;
        // HOME is the fixture's directory, which holds f.txt and no .netrc. With the home
        // directory or password of whoever runs the tests, the rows that expect NO_PASSWORD would
        // find one and fail.
        o.env = {"HOME=" + dir, "DORV_PASSWORD"};
        // Checks that the run itself could be made, which is separate from dorv's own status in
        // r.exit_code. Without a run there is nothing to compare, so this stops the test, while
        // the checks below let the remaining rows go on.
        ASSERT_EQ(run_dorv(c.args, r, o), 0);
        // All rows share the same checks, so the argument list is printed with a failure to tell
        // which row it was.
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// A CR or LF would turn one command into two: refused before anything is
// sent (nothing listens on port 21 here, so a connect attempt would show).
TEST_F(Cli, LineBreaksInValuesAreRefusedBeforeConnecting) {
    // The line break is in the name of a file that really exists, so that the refusal cannot be
    // confused with the error for a missing local file.
    std::string odd = dir + "/evil\r\nDELE x";
    ASSERT_EQ(write_file(odd, "x"), 0);
    // With -w 0 and -r 1 a run that wrongly went on to connect would end soon and fail the checks.
    // The defaults, endless retries a minute apart, would leave the test hanging.
    const std::vector<std::string> base = {"-p", "pw", "-h", "127.0.0.1", "-w", "0", "-r", "1"};
    const std::vector<std::vector<std::string>> cases = {
        {"-u", "anna\r\nDELE x", "-i", file, "-d", "up"},
        {"-p", "pw\nDELE x", "-i", file, "-d", "up"},
        {"-i", file, "-d", "up\r\nRMD x"},
        {"-i", odd, "-d", "up"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = base;
        // The row's options go after the common ones. The row with a line break in the password
        // gives -p a second time and so depends on the later value being the one used.
        args.insert(args.end(), c.begin(), c.end());
        run_result r;
        ASSERT_EQ(run_dorv(args, r), 0);
        std::string label = testing::PrintToString(c);
        EXPECT_EQ(r.exit_code, 1) << label;
        // Searches for the end of the message instead of comparing all of it, so one check fits
        // the user name, the password, the target and the input name.
        EXPECT_NE(r.err.find("must not contain a carriage return or line feed\n"),
                  std::string::npos)
            << label << r.err;
        // A failed connect is reported with the prefix "client:", as
        // UnreachableServerIsRetriedAndReportedAsFailed shows, so its absence means that no
        // connect error was reported.
        EXPECT_EQ(r.err.find("client:"), std::string::npos) << label << r.err;
        EXPECT_EQ(r.out, "") << label;
    }
}

// -x patterns are kept up to their limit; one more is a usage error.
TEST_F(Cli, ExcludePatternsAreBounded) {
    // The largest number of patterns that is accepted, and the first that is not.
    for (int n : {256, 257}) {
        std::vector<std::string> args;
        // The names run from p0 to p255, or to p256 in the second round. They all differ, so the
        // count is the same whether or not repeated patterns are counted once.
        for (int i = 0; i < n; i++)
            args.insert(args.end(), {"-x", "p" + std::to_string(i)});
        args.push_back("-v"); // ends the run once the patterns are taken
        run_result r;
        ASSERT_EQ(run_dorv(args, r), 0);
        if (n == 256) {
            EXPECT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exit_code, EXIT_USAGE) << describe(r);
            // This error comes without the usage text, unlike the others that end with EXIT_USAGE.
            EXPECT_EQ(r.err, "At most 256 patterns may be left out with -x\n");
            // The -v at the end would have printed the version, so empty output shows that the run
            // ended at the pattern over the limit.
            EXPECT_EQ(r.out, "");
        }
    }
}

// A pattern that can leave nothing out (an unset shell variable, an
// unclosed '[', a directory written with a '/' at its end) is a usage
// error naming it, before anything is sent; one that may match is taken.
TEST_F(Cli, ExcludePatternsThatCanNeverMatchAreUsageErrors) {
    // A row may hold several patterns. The one with ".git" before "*.[ch" checks that the message
    // names the pattern at fault and not the first one given.
    struct {
        std::vector<std::string> args;
        std::string err; // "" for a pattern that is taken
    } cases[] = {
        {{"-x", ""}, "The pattern \"\" (-x) can never match: it is empty\n"},
        {{"--exclude="}, "The pattern \"\" (-x) can never match: it is empty\n"},
        {{"-x", "["},
         "The pattern \"[\" (-x) can never match: its \"[\" is not closed (\"[[]\" stands for "
         "the character itself)\n"},
        {{"-x", ".git", "-x", "*.[ch"},
         "The pattern \"*.[ch\" (-x) can never match: its \"[\" is not closed (\"[[]\" stands "
         "for the character itself)\n"},
        {{"-x", "build/"},
         "The pattern \"build/\" (-x) can never match: a path below the top does not end with a "
         "separator (a directory left out leaves out all below it)\n"},
        {{"-x", "a\tb/"},
         "The pattern \"a\\tb/\" (-x) can never match: a path below the top does not end with a "
         "separator (a directory left out leaves out all below it)\n"},
        {{"-x", "[[]", "-x", "*.[ch]", "-x", "a/*"}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-v"); // ends a run whose patterns were all taken
        run_result r;
        ASSERT_EQ(run_dorv(args, r), 0);
        // A row without an error is done after these two checks. It has to skip the rest, which
        // expect a usage error.
        if (c.err.empty()) {
            EXPECT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_EQ(r.err, "") << describe(r);
            continue;
        }
        EXPECT_EQ(r.exit_code, EXIT_USAGE) << describe(r);
        EXPECT_EQ(r.err, c.err + "usage: " + USAGE_TEXT + "\n") << describe(r);
        // Nothing on standard output means that the -v added above was never acted on: the bad
        // pattern ended the run first.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, UnreachableServerIsRetriedAndReportedAsFailed) {
    run_result r;
    ASSERT_EQ(
        run_dorv({"-p", "pw", "-h", "127.0.0.1", "-i", file, "-d", "up", "-w", "0", "-r", "2"}, r),
        0);
    // A run whose upload failed ends with 255, where the local errors in the first table end with
    // 1.
    EXPECT_EQ(r.exit_code, 255);
    // Printed once for the file, not once per attempt.
    EXPECT_EQ(r.out, "Upload " + file + " to 127.0.0.1\n");
    // Where it tried to connect, and no wait after the last attempt.
    const std::string refused = "client: could not connect to 127.0.0.1:21: Connection refused\n";
    // With -r 2 there are two attempts and one wait between them: refused, waiting, refused. A
    // third attempt or a wait after the second would add text and break the comparison.
    EXPECT_EQ(r.err, refused + "Waiting to restart...\n" + refused);
}

} // namespace
} // namespace dorv::test

#include "main/options.h"
#include "net/rate.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using namespace dorv;

namespace {

// A mutable argument vector, as main receives it.
struct Args {
    std::vector<std::string> text;
    std::vector<char *> argv;
    // The program name goes in before any pointer is taken, because inserting moves the strings.
    // For the same reason text must not change once argv is filled.
    explicit Args(std::vector<std::string> words) : text(std::move(words)) {
        text.insert(text.begin(), "dorv");
        for (auto &t : text)
            argv.push_back(t.data());
        // The vector ends in a null pointer as main's does; argc counts text, so it leaves this
        // one out.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
};

// Everything one scan reports: "c" or "c=arg" per option, "?" per error.
std::string scan(Args &a, std::string *err = nullptr, int *end_optind = nullptr) {
    // optind lives on from the scan before, so without the reset a second scan would start in the
    // middle of its words.
    getopt_reset();
    testing::internal::CaptureStderr();
    std::string out;
    int c;
    // The qualifier keeps the call apart from the C library's getopt, which a system header may
    // declare as well.
    while ((c = dorv::getopt(a.argc(), a.argv.data(), OPTSTRING)) != -1) {
        if (!out.empty()) out += ' ';
        out += static_cast<char>(c);
        if (c != '?' && dorv::optarg) out += std::string("=") + dorv::optarg;
    }
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    if (end_optind) *end_optind = dorv::optind;
    return out;
}

struct ScanCase {
    std::vector<std::string> args;
    const char *options;
    // Counted with the program name at 0: after {"-mofD"} the next word to read is 2, while "-m-o"
    // leaves optind on the word itself, at 1.
    int end_optind;
    const char *stderr_text;
};

TEST(Getopt, ScannerTable) {
    const ScanCase cases[] = {
        {{"-mofD"}, "m o f D", 2, ""},
        {{"-m", "-o"}, "m o", 3, ""},
        {{"-uname"}, "u=name", 2, ""},
        {{"-u", "name", "-t"}, "u=name t", 4, ""},
        {{"-tuname"}, "t u=name", 2, ""},
        {{"-m-o"}, "m", 1, ""},              // '-' inside a group ends the scan
        {{"-m", "--", "-o"}, "m", 3, ""},    // "--" is skipped and ends the scan
        {{"--help", "-m"}, "", 2, ""},       // so is any word beginning "--"
        {{"-", "-m"}, "", 1, ""},            // a lone '-' stays put and ends it
        {{"-m", "stray", "-o"}, "m", 2, ""}, // first non-option ends it
        {{"-u"}, "?", 2, "option requires an argument -- u\n"},
        {{"-y", "-m"}, "? m", 3, "illegal option -- y\n"},
        {{"-my"}, "m ?", 2, "illegal option -- y\n"},
        {{"-:"}, "?", 2, "illegal option -- :\n"},
        {{"-u", "-p"}, "u=-p", 3, ""}, // an argument may look like an option
        {{}, "", 1, ""},
    };
    for (const auto &c : cases) {
        Args a(c.args);
        std::string err;
        int end = 0;
        std::string got = scan(a, &err, &end);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(got, c.options) << label;
        EXPECT_EQ(end, c.end_optind) << label;
        EXPECT_EQ(err, c.stderr_text) << label;
    }
}

// Scans an option list into a fresh record, without the checks of main.
void apply(std::vector<std::string> words) {
    // Both resets come first, so a row sees nothing of the options applied before it.
    ftpinfo_reset();
    getopt_reset();
    // The words last only until apply returns; a test that looks at the argument vector afterwards
    // has to build its own Args.
    Args a(std::move(words));
    scan_options(a.argc(), a.argv.data());
}

TEST(Options, FlagsInOneGroup) {
    apply({"-mofDt"});
    EXPECT_EQ(ftpinfo.resume, 0);
    EXPECT_EQ(ftpinfo.overwrite, 1);
    EXPECT_EQ(ftpinfo.aggressive, 0);
    EXPECT_EQ(ftpinfo.debug, 1);
    EXPECT_EQ(ftpinfo.passive, 0);
}

// A count of "0" is stored as -1, and retries_left starts out equal to retries. Leading zeros
// don't mean octal: "007" gives 7.
TEST(Options, NumbersTable) {
    struct {
        const char *r, *w;
        int retries, wait_min;
    } cases[] = {
        {"0", "0", -1, 0},
        {"1", "5", 1, 5},
        {"3", "35791", 3, 35791},
        {"2147483647", "007", 2147483647, 7},
    };
    for (const auto &c : cases) {
        apply({"-r", c.r, "-w", c.w});
        EXPECT_EQ(ftpinfo.retries, c.retries) << c.r;
        EXPECT_EQ(ftpinfo.retries_left, c.retries) << c.r;
        EXPECT_EQ(ftpinfo.wait_min, c.wait_min) << c.w;
    }
}

// Signs, leading blanks, trailing letters and hex are all refused, not read in part. 2147483648 is
// one more than an int holds; -w has a lower ceiling than -r, since it refuses the 2147483647 that
// -r takes.
TEST(Options, NumbersOutsideTheirRangeAreUsageErrors) {
    struct {
        const char *option, *value, *error;
    } cases[] = {
        {"-r", "-3", "^The retry count \\(-r\\)"},
        {"-r", "x", "^The retry count \\(-r\\)"},
        {"-r", " 7abc", "^The retry count \\(-r\\)"},
        {"-r", "2147483648", "^The retry count \\(-r\\)"},
        {"-w", "+4", "^The retry wait \\(-w\\)"},
        {"-w", "2147483647", "^The retry wait \\(-w\\)"},
        {"-w", "0x10", "^The retry wait \\(-w\\)"},
        {"-P", "0", "^The port \\(-P\\)"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(apply({c.option, c.value}), testing::ExitedWithCode(EXIT_USAGE), c.error)
            << c.option << " " << c.value;
}

// A slash is added only where the last character isn't one already, so "" becomes "/" and "a//"
// stays as it is.
TEST(Options, TargetDirectoryGetsOneFinalSlash) {
    struct {
        const char *arg, *expected;
    } cases[] = {{"pub", "pub/"}, {"pub/", "pub/"}, {"", "/"}, {"/", "/"}, {"a//", "a//"}};
    for (const auto &c : cases) {
        apply({"-d", c.arg});
        EXPECT_STREQ(ftpinfo.remote_base, c.expected) << c.arg;
        EXPECT_STREQ(ftpinfo.remote_dir, c.expected) << c.arg;
    }
    // A later -d replaces the earlier one whole; one as long as paths may
    // be is kept whole.
    apply({"-d", "first/longer", "-d", std::string(600, 'x')});
    EXPECT_EQ(std::string(ftpinfo.remote_base), std::string(600, 'x') + "/");
    // The longest directory still gains its slash, so the record must have room for PATH_ROOM + 1
    // characters.
    apply({"-d", std::string(PATH_ROOM, 'x')});
    EXPECT_EQ(std::string(ftpinfo.remote_base), std::string(PATH_ROOM, 'x') + "/");
}

TEST(Options, InputFileNameAndSize) {
    // mkdtemp writes the final name over the X's, hence an array and not a literal.
    char dir[] = "/tmp/dorv-opt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string sub = std::string(dir) + "/sub";
    std::string path = sub + "/file.txt";
    ASSERT_EQ(system(("mkdir -p " + sub + " && printf 12345 > " + path).c_str()), 0);

    apply({"-i", path});
    EXPECT_STREQ(ftpinfo.local_file, path.c_str());
    EXPECT_STREQ(ftpinfo.remote_file, "file.txt");
    EXPECT_EQ(ftpinfo.local_size, 5);

    // A name without any slash must serve whole as the remote name.
    ASSERT_EQ(chdir(sub.c_str()), 0);
    apply({"-i", "file.txt"});
    EXPECT_STREQ(ftpinfo.remote_file, "file.txt");

    // A directory given to -i fills local_dir and leaves local_file empty.
    apply({"-i", sub});
    EXPECT_STREQ(ftpinfo.local_dir, sub.c_str());
    EXPECT_STREQ(ftpinfo.local_file, "");
    // Steps out before the tree is removed, or later tests would run in a directory that no longer
    // exists.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

TEST(Options, UserOfExactly32IsKeptWhole) {
    std::string user(32, 'u');
    apply({"-u", user});
    EXPECT_EQ(ftpinfo.user, user);
}

// Stars replace the characters one for one: "s3cret" turns into six, "-pother" keeps its "-p" and
// gets five. The first password is hidden too, though the second replaces it.
TEST(Options, PasswordIsHiddenFromTheArgumentVector) {
    ftpinfo_reset();
    getopt_reset();
    Args a({"-p", "s3cret", "-pother"});
    scan_options(a.argc(), a.argv.data());
    EXPECT_STREQ(ftpinfo.pass, "other");
    EXPECT_STREQ(a.argv[2], "******");
    EXPECT_STREQ(a.argv[3], "-p*****");
}

// Options take effect in the order given, and -h looks up its host at once, so a -D after it comes
// too late for the trace.
TEST(Options, TranslationTracedOnlyWhenDebugComesFirst) {
    testing::internal::CaptureStdout();
    apply({"-D", "-h", "127.0.0.1"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Translating 127.0.0.1 to 127.0.0.1\n");
    EXPECT_STREQ(ftpinfo.server_ip, "127.0.0.1");
    testing::internal::CaptureStdout();
    apply({"-h", "localhost", "-D"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(ftpinfo.server_ip, "127.0.0.1");
}

// Suffixes count in powers of 1024, in either case: "3k" is 3 * 1024 = 3072. The ceiling is 2^50,
// which 1048576G (2^20 * 2^30) just meets and 1048577G exceeds.
TEST(Options, RateTable) {
    const struct {
        const char *arg;
        int64_t rate; // 0: refused
    } cases[] = {
        {"1", 1},
        {"5000", 5000},
        {"1K", 1024},
        {"2M", 2 * 1048576},
        {"2m", 2 * 1048576},
        {"1G", 1073741824},
        {"3k", 3072},
        {"1048576G", int64_t{1} << 50},
        {"0", 0},
        {"0K", 0},
        {"-2M", 0},
        {"+2M", 0},
        {" 2M", 0},
        {"2X", 0},
        {"2MB", 0},
        {"1.5M", 0},
        {"M", 0},
        {"", 0},
        {"1048577G", 0},
        {"99999999999999999999", 0},
    };
    for (const auto &c : cases) {
        if (c.rate == 0) {
            EXPECT_EXIT(apply({"-l", c.arg}), testing::ExitedWithCode(EXIT_USAGE),
                        "^The rate \\(-l\\) must be a whole number of bytes per second")
                << c.arg;
            continue;
        }
        // Clears the row before: "2M" and "2m" expect the same rate, so a leftover value could
        // pass for a fresh one.
        rate_set(0);
        apply({"-l", c.arg});
        EXPECT_EQ(rate_limit(), c.rate) << c.arg;
    }
    rate_set(0);
}

// A host is a name or an address of either family, an IPv6 address bare
// or in brackets; the certificate check gets it without the brackets.
TEST(Options, HostForms) {
    const struct {
        const char *arg, *name, *address;
        int family;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", 4},
        {"::1", "::1", "::1", 6},
        {"[::1]", "::1", "::1", 6},
        {"[2001:DB8::0:1]", "2001:DB8::0:1", "2001:db8::1", 6},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "::ffff:192.0.2.1", 6},
    };
    for (const auto &c : cases) {
        apply({"-h", c.arg});
        EXPECT_STREQ(ftpinfo.run->server_name, c.name) << c.arg;
        EXPECT_STREQ(ftpinfo.server_ip, c.address) << c.arg;
        ASSERT_EQ(ftpinfo.run->addr_count, 1) << c.arg;
        EXPECT_EQ(ftpinfo.run->addrs[0].family, c.family) << c.arg;
    }
    for (const char *bad : {"[::1", "::1]", "[127.0.0.1]x", "1::2::3"})
        EXPECT_EXIT(apply({"-h", bad}), testing::ExitedWithCode(1),
                    "^Cannot determinete remote host ip addr: .*: no address found\n$")
            << bad;
}

// The lengths are one past the limits: 33 for a user name, where 32 is kept whole, and 65 for a
// password. Names under .invalid are reserved never to resolve. The empty pattern for -v matches
// any stderr, so only its exit code 0 is checked.
TEST(Options, FatalCases) {
    EXPECT_EXIT(apply({"-u", std::string(33, 'u')}), testing::ExitedWithCode(1),
                "^user name too long$");
    EXPECT_EXIT(apply({"-p", std::string(65, 'p')}), testing::ExitedWithCode(1),
                "^password too long$");
    EXPECT_EXIT(
        apply({"-h", "no-such-host.invalid"}), testing::ExitedWithCode(1),
        "^Cannot determinete remote host ip addr: no-such-host.invalid: no address found\n$");
    EXPECT_EXIT(apply({"-i", "/no/such/file"}), testing::ExitedWithCode(1),
                "^Cannot stat local file! /no/such/file: No such file or directory\n$");
    EXPECT_EXIT(apply({"-v"}), testing::ExitedWithCode(0), "");
}

// FTP commands are lines, so a break inside a value would send the rest, such as "DELE x", as a
// command of its own. CR and LF are each refused alone as well as together.
TEST(Options, LineBreaksThatWouldSplitACommandAreRefused) {
    const std::vector<std::string> cases[] = {
        {"-u", "bob\r\nDELE x"}, {"-p", "pw\nQUIT"}, {"-d", "up\rRMD x"}};
    for (const auto &c : cases)
        EXPECT_EXIT(apply(c), testing::ExitedWithCode(1), "must not contain") << c[0];
}

// The long name of an option that has no letter.
std::string long_name_of(int code) {
    for (const option_entry &o : OPTIONS)
        if (o.code == code) return o.name;
    return "?";
}

// What next_option reports for one list: "c" or "c=arg" per option (the
// code of a long name alone as its name), "?" per error.
std::string scan_all(Args &a, std::string *err = nullptr, int *end_optind = nullptr) {
    getopt_reset();
    testing::internal::CaptureStderr();
    std::string out;
    int c;
    while ((c = next_option(a.argc(), a.argv.data())) != -1) {
        if (!out.empty()) out += ' ';
        if (c >= OPT_HELP)
            out += long_name_of(c);
        else
            out += static_cast<char>(c);
        if (c != '?' && dorv::optarg) out += std::string("=") + dorv::optarg;
    }
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    if (end_optind) *end_optind = dorv::optind;
    return out;
}

// Every entry of the table, in each of its forms: the long name with its
// value after '=' or in the next word, and the letter as getopt takes it,
// all give the same option and value; a flag refuses a value after '='.
TEST(LongNames, EveryOptionInEveryForm) {
    for (const option_entry &o : OPTIONS) {
        std::string name = std::string("--") + o.name;
        std::string want = o.code >= OPT_HELP ? o.name : std::string(1, static_cast<char>(o.code));
        std::vector<std::vector<std::string>> forms;
        if (o.takes_value) {
            want += "=a=b c";
            forms = {{name + "=a=b c"}, {name, "a=b c"}};
            if (o.code < OPT_HELP)
                forms.push_back({std::string("-") + static_cast<char>(o.code), "a=b c"});
        } else {
            forms = {{name}};
            if (o.code < OPT_HELP) forms.push_back({std::string("-") + static_cast<char>(o.code)});
        }
        for (const auto &f : forms) {
            Args a(f);
            std::string err;
            int end = 0;
            EXPECT_EQ(scan_all(a, &err, &end), want) << name;
            EXPECT_EQ(end, a.argc()) << name;
            EXPECT_EQ(err, "") << name;
        }
        if (o.takes_value) {
            Args a({name});
            std::string err;
            EXPECT_EQ(scan_all(a, &err), "?") << name;
            EXPECT_EQ(err, "option requires an argument " + name + "\n");
        } else {
            Args a({name + "="});
            std::string err;
            EXPECT_EQ(scan_all(a, &err), "?") << name;
            EXPECT_EQ(err, "option takes no argument " + name + "\n");
        }
    }
}

// Long names among letters: where they count, shortened, unknown, and
// where a word only looks like one.
TEST(LongNames, ScannerTable) {
    const ScanCase cases[] = {
        {{"-m", "--quiet", "-o"}, "m q o", 4, ""},
        {{"--user", "-p"}, "u=-p", 3, ""}, // a value may look like an option...
        {{"-u", "--quiet"}, "u=--quiet", 3, ""},
        {{"--user", "--quiet"}, "u=--quiet", 3, ""}, // ...or like a long name
        {{"--user="}, "u=", 2, ""},                  // an empty value, as -u ""
        {{"--pass=pw", "--ret", "3"},
         "p=pw ?",
         3,
         "ambiguous option --ret (--retries, --retry-wait)\n"},
        {{"--retri", "3", "--no-r"}, "r=3 m", 4, ""}, // a beginning that only one name has
        {{"--t"}, "?", 2, "ambiguous option --t (--target, --tls, --temp-names)\n"},
        {{"--port", "21", "--p=1"}, "P=21 ?", 4, "ambiguous option --p (--password, --port)\n"},
        {{"--helpme"}, "?", 2, "illegal option --helpme\n"},
        {{"--Quiet"}, "?", 2, "illegal option --Quiet\n"}, // case counts, as in letters
        {{"---quiet"}, "?", 2, "illegal option ---quiet\n"},
        {{"--=x"}, "?", 2, "illegal option --\n"},
        {{"--", "--quiet"}, "", 2, ""},      // "--" still ends the scan
        {{"stray", "--quiet"}, "", 1, ""},   // and so does a word that is no option
        {{"-m", "x", "--help"}, "m", 2, ""}, // after the scan, a long word is a word
        {{"-q-", "--debug"}, "q", 1, ""},    // as after a '-' inside a group
        {{"--debug", "-", "--quiet"}, "D", 2, ""},
    };
    for (const auto &c : cases) {
        Args a(c.args);
        std::string err;
        int end = 0;
        std::string got = scan_all(a, &err, &end);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(got, c.options) << label;
        EXPECT_EQ(end, c.end_optind) << label;
        EXPECT_EQ(err, c.stderr_text) << label;
    }
}

// Each letter of the table in getopt's string, a ':' after those that take
// a value, and nothing else.
TEST(LongNames, OptionStringIsTheTables) {
    std::string want;
    for (const option_entry &o : OPTIONS)
        if (o.code < OPT_HELP)
            want += std::string(1, static_cast<char>(o.code)) + (o.takes_value ? ":" : "");
    EXPECT_EQ(std::string(OPTSTRING), want);
    std::string usage = USAGE;
    for (const option_entry &o : OPTIONS)
        EXPECT_NE(usage.find(std::string("--") + o.name + ")"), std::string::npos) << o.name;
}

// Each long name sets its own option and no other.
TEST(LongNames, LogAndVerifySetOnlyTheirOwn) {
    ftpinfo_reset();
    getopt_reset();
    Args a({"--log", "run.log"});
    scan_options(a.argc(), a.argv.data());
    EXPECT_STREQ(ftpinfo.run->log_path, "run.log");
    EXPECT_EQ(ftpinfo.run->verify, 0);
    ftpinfo_reset();
    getopt_reset();
    Args b({"--verify"});
    scan_options(b.argc(), b.argv.data());
    EXPECT_STREQ(ftpinfo.run->log_path, "");
    EXPECT_EQ(ftpinfo.run->verify, 1);
}

TEST(LongNames, PasswordIsHiddenInBothForms) {
    ftpinfo_reset();
    getopt_reset();
    Args a({"--password=s3cret", "--pass", "other", "--user=s3cret"});
    scan_result r = scan_options(a.argc(), a.argv.data());
    EXPECT_STREQ(ftpinfo.pass, "other");
    EXPECT_STREQ(ftpinfo.user, "s3cret"); // a user name is no secret
    EXPECT_STREQ(a.argv[1], "--password=******");
    EXPECT_STREQ(a.argv[3], "*****");
    ASSERT_EQ(r.secret_count, 2);
    EXPECT_EQ(r.secrets[0], a.argv[1] + std::strlen("--password="));
    EXPECT_EQ(r.secrets[1], a.argv[3]);
}

TEST(LongNames, ValuesReachTheRecord) {
    apply({"--retries=3", "--retry-wait", "0", "--target=pub", "--sessions", "4", "--port=2121",
           "--limit-rate", "2M", "--no-resume", "--debug", "--quiet"});
    EXPECT_EQ(ftpinfo.retries, 3);
    EXPECT_EQ(ftpinfo.wait_min, 0);
    EXPECT_STREQ(ftpinfo.remote_base, "pub/");
    EXPECT_EQ(ftpinfo.run->sessions, 4);
    EXPECT_EQ(ftpinfo.run->one_session, 1);
    EXPECT_EQ(ftpinfo.run->port, 2121);
    EXPECT_EQ(rate_limit(), 2 * 1048576);
    EXPECT_EQ(ftpinfo.resume, 0);
    EXPECT_EQ(ftpinfo.debug, 1);
    EXPECT_EQ(ftpinfo.run->quiet, 1);
    rate_set(0);
    EXPECT_EXIT(apply({"--retries", "-3"}), testing::ExitedWithCode(EXIT_USAGE),
                "^The retry count \\(-r\\)");
}

} // namespace

namespace {

// Each option given alone sets its own part of the record and nothing of
// the others': one case of the scanner falling into the next would set
// two.
TEST(Options, EachFlagSetsItsOwnFieldOnly) {
    // Read through the record as the program reads them, wherever a field lives.
    struct field {
        const char *name;
        int (*value)();
    };
    const field fields[] = {
        {"passive", [] { return ftpinfo.passive; }},
        {"resume", [] { return ftpinfo.resume; }},
        {"overwrite", [] { return ftpinfo.overwrite; }},
        {"one_session", [] { return ftpinfo.run->one_session; }},
        {"aggressive", [] { return ftpinfo.aggressive; }},
        {"debug", [] { return ftpinfo.debug; }},
        {"quiet", [] { return ftpinfo.run->quiet; }},
        {"tls", [] { return ftpinfo.run->tls; }},
        {"newer_only", [] { return ftpinfo.run->newer_only; }},
        {"temp_names", [] { return ftpinfo.run->temp_names; }},
        {"move_files", [] { return ftpinfo.run->move_files; }},
        {"delete_extras", [] { return ftpinfo.run->delete_extras; }},
        {"dry_run", [] { return ftpinfo.run->dry_run; }},
        {"verify", [] { return ftpinfo.run->verify; }},
    };
    const struct {
        std::vector<std::string> args;
        const char *sets; // the field it changes; "" for none of them
    } cases[] = {
        {{"-t"}, "passive"},
        {{"-m"}, "resume"},
        {{"-o"}, "overwrite"},
        {{"-s"}, "one_session"},
        {{"-f"}, "aggressive"},
        {{"-D"}, "debug"},
        {{"-q"}, "quiet"},
        {{"-e"}, "tls"},
        {{"-N"}, "newer_only"},
        {{"-T"}, "temp_names"},
        {{"-M"}, "move_files"},
        {{"--delete"}, "delete_extras"},
        {{"-n"}, "dry_run"},
        {{"--verify"}, "verify"},
        {{"--log", "/tmp/x.log"}, ""},
        {{"-j", "2"}, "one_session"},
        {{"-x", "*.tmp"}, ""},
        {{"-l", "1K"}, ""},
        {{"-r", "2"}, ""},
        {{"-w", "2"}, ""},
        {{"-P", "2121"}, ""},
        {{"-c", "ca.pem"}, ""},
        {{"-d", "up"}, ""},
        {{"-u", "ann"}, ""},
        {{"-p", "pw"}, ""},
    };
    ftpinfo_reset();
    int defaults[std::size(fields)];
    for (size_t i = 0; i < std::size(fields); i++)
        defaults[i] = fields[i].value();
    for (const auto &c : cases) {
        apply(c.args);
        for (size_t i = 0; i < std::size(fields); i++) {
            const field &f = fields[i];
            bool changed = f.value() != defaults[i];
            EXPECT_EQ(changed, std::string(f.name) == c.sets)
                << testing::PrintToString(c.args) << " and " << f.name;
        }
    }
    rate_set(0);
}

} // namespace

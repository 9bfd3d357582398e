// Explicit FTPS (-e) against real servers that require TLS on the login
// and on every data connection, with certificates made for each test; and
// the control port (-P). What arrives must be byte for byte the local
// file; what is refused must be refused before the user name is sent.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "harness/tls_servers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

constexpr int RUN_LIMIT_MS = 90000;

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// The SHA-256 fingerprint openssl itself reads from a certificate file,
// as "AB:CD:...".
std::string openssl_fingerprint(const std::string &pem) {
    std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + pem + "'";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char line[256] = "";
    if (std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    ::pclose(p);
    std::string s = line;
    size_t eq = s.find('=');
    if (eq == std::string::npos) return "";
    s = s.substr(eq + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// One TLS server per test, with fresh certificates, stopped after the body.
template <typename P>
class TlsTest : public ::testing::TestWithParam<P> {
  protected:
    test_certs certs;
    real_server srv;
    std::string local;

    void start(server_kind kind, const tls_server_options &o = {}) {
        std::string why;
        if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(certs_make(certs), 0) << certs.error;
        ASSERT_EQ(tls_server_start(srv, kind, certs, o), 0) << srv.error;
        local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(local.empty());
    }
    void TearDown() override {
        server_stop(srv);
        certs_remove(certs);
        if (!local.empty()) remove_tree(local);
    }

    // One attempt, no wait, the trace on, the test CA trusted.
    std::vector<std::string> args(const std::string &input, const std::string &target,
                                  const std::string &host = "127.0.0.1") {
        return {"-e", "-c",     cert_path(certs, "ca.pem"),
                "-D", "-u",     srv.user,
                "-p", srv.pass, "-h",
                host, "-i",     input,
                "-d", target,   "-w",
                "0",  "-r",     "1"};
    }
    void run(const std::vector<std::string> &a, run_result &r) {
        run_options o;
        o.cwd = local;
        o.limit_ms = RUN_LIMIT_MS;
        ASSERT_EQ(run_dorv(a, r, o), 0) << "cannot start " DORV_BINARY;
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
    std::string remote(const std::string &rel) {
        std::string bytes;
        EXPECT_EQ(read_file(server_path(srv, rel), bytes), 0) << rel << " did not arrive";
        return bytes;
    }
    std::string server_log() {
        std::string text;
        read_file(srv.work + "/server.log", text);
        return text;
    }
    // The server's own record of a command having arrived (inside TLS).
    bool server_got(const std::string &cmd) {
        std::string log = server_log();
        return srv.kind == SERVER_VSFTPD ? has(log, "\"" + cmd) : has(log, "<- " + cmd);
    }
};

// --- uploads ---------------------------------------------------------------

// Passive and active, a file of several TLS records with a short tail: it
// arrives whole, every step the trace shows went through TLS, the data
// connection resumed the control connection's session (vsftpd refuses it
// otherwise), and the certificate shown is the server's.
class TlsFile : public TlsTest<server_kind> {
  public:
    void body(bool active) {
        std::string bytes = random_bytes(300000 + 17, 5);
        ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
        auto a = args("f.bin", "up/deep");
        if (active) a.push_back("-t");
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run(a, r));
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_TRUE(remote("up/deep/f.bin") == bytes) << "bytes differ\n" << describe(r);

        const std::string &t = r.out;
        size_t auth = t.find("---->AUTH TLS"), user = t.find("---->USER");
        ASSERT_NE(auth, std::string::npos) << describe(r);
        EXPECT_LT(auth, user) << describe(r);
        size_t pbsz = t.find("---->PBSZ 0"), prot = t.find("---->PROT P");
        size_t data = t.find(active ? "---->PORT" : "---->PASV");
        EXPECT_LT(user, pbsz) << describe(r);
        EXPECT_LT(pbsz, prot) << describe(r);
        EXPECT_LT(prot, data) << describe(r);
        EXPECT_TRUE(has(t, "Server certificate: CN=127.0.0.1")) << describe(r);
        std::string fp = openssl_fingerprint(cert_path(certs, "good.pem"));
        ASSERT_FALSE(fp.empty());
        EXPECT_TRUE(has(t, "SHA-256 fingerprint: " + fp)) << describe(r);
        EXPECT_TRUE(has(t, "session resumed")) << describe(r);
        EXPECT_FALSE(has(t, srv.pass)) << "the password is in the trace\n" << describe(r);
        EXPECT_TRUE(server_got("STOR")) << server_log();
    }
};

TEST_P(TlsFile, PassiveArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    body(false);
}

TEST_P(TlsFile, ActiveArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    body(true);
}

// A tree: every file over its own TLS login, or with -s all in one TLS
// session (one login, PBSZ and PROT once), each byte-identical.
TEST_P(TlsFile, TreeArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    ASSERT_EQ(make_dirs(local + "/tree/sub"), 0);
    std::string a = random_bytes(70000, 1), b = random_bytes(1, 2), c;
    ASSERT_EQ(write_file(local + "/tree/a.bin", a), 0);
    ASSERT_EQ(write_file(local + "/tree/sub/b.bin", b), 0);
    ASSERT_EQ(write_file(local + "/tree/sub/empty.bin", c), 0);
    for (bool one_session : {false, true}) {
        SCOPED_TRACE(one_session ? "-s" : "a login per file");
        std::string target = one_session ? "one" : "in";
        auto args_ = args("tree", target);
        if (one_session) args_.push_back("-s");
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run(args_, r));
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_TRUE(remote(target + "/tree/a.bin") == a);
        EXPECT_TRUE(remote(target + "/tree/sub/b.bin") == b);
        EXPECT_TRUE(remote(target + "/tree/sub/empty.bin") == c);
        size_t logins = 0, prots = 0;
        for (size_t at = r.out.find("---->AUTH TLS"); at != std::string::npos;
             at = r.out.find("---->AUTH TLS", at + 1))
            logins++;
        for (size_t at = r.out.find("---->PROT P"); at != std::string::npos;
             at = r.out.find("---->PROT P", at + 1))
            prots++;
        EXPECT_EQ(logins, one_session ? 1u : 3u) << describe(r);
        EXPECT_EQ(prots, logins) << describe(r);
    }
}

// A partial copy on the server: the upload restarts from its size, inside TLS.
TEST_P(TlsFile, PartialCopyIsResumed) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    std::string bytes = random_bytes(200000, 9);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    ASSERT_EQ(set_mtime(local + "/f.bin", -3600), 0);
    ASSERT_EQ(server_put(srv, "in/f.bin", bytes.substr(0, 65537)), 0);
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run(args("f.bin", "in"), r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(has(r.out, "---->REST 65537")) << describe(r);
    EXPECT_TRUE(has(r.out, "\t      134463 bytes,")) << describe(r);
    EXPECT_TRUE(remote("in/f.bin") == bytes) << describe(r);
}

// The certificate names "localhost" as well: a name is checked as a name.
// Only what changed (-N) inside TLS: pyftpdlib's listing comes over a TLS
// data connection, vsftpd's sizes and times over the control connection;
// an unchanged re-run stores nothing either way.
TEST_P(TlsFile, NewerOnlyReRunStoresNothing) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    ASSERT_EQ(make_dirs(local + "/tree"), 0);
    std::string a = random_bytes(70000, 3), b = random_bytes(10, 4);
    ASSERT_EQ(write_file(local + "/tree/a.bin", a), 0);
    ASSERT_EQ(write_file(local + "/tree/b.bin", b), 0);
    ASSERT_EQ(set_mtime(local + "/tree/a.bin", -3600), 0);
    ASSERT_EQ(set_mtime(local + "/tree/b.bin", -3600), 0);
    auto a_ = args("tree", "up");
    a_.insert(a_.end(), {"-s", "-N"});
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first run" : "re-run");
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run(a_, r));
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        // vsftpd's copies carry the time of their upload: the re-run's first
        // file goes again, and its copy tells the server's zone.
        int tells = GetParam() == SERVER_VSFTPD ? 1 : 0;
        EXPECT_EQ(count_of(r.out, "---->STOR "), round == 0 ? 2 : tells) << describe(r);
        EXPECT_EQ(count_of(r.out, " is up to date on the server\n"), round == 0 ? 0 : 2 - tells)
            << describe(r);
        EXPECT_TRUE(remote("up/tree/a.bin") == a);
        EXPECT_TRUE(remote("up/tree/b.bin") == b);
    }
}

TEST_P(TlsFile, HostNameMatchesCertificateName) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    std::string bytes = random_bytes(5000, 4);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run(args("f.bin", "in", "localhost"), r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(remote("in/f.bin") == bytes) << describe(r);
}

// Over IPv6 the address, written in brackets, is checked against the
// certificate's IP entries, passive (EPSV) and active (EPRT); a certificate
// without it is refused before the login.
TEST_P(TlsFile, Ipv6AddressMatchesItsIpEntry) {
    for (const char *cert : {"good", "other"}) {
        tls_server_options o;
        o.address = "::1";
        o.cert = cert;
        ASSERT_NO_FATAL_FAILURE(start(GetParam(), o));
        std::string bytes = random_bytes(70000, 9);
        ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
        for (bool active : {false, true}) {
            auto a = args("f.bin", active ? "in6a" : "in6p", "[::1]");
            if (active) a.push_back("-t");
            run_result r;
            ASSERT_NO_FATAL_FAILURE(run(a, r));
            if (std::string(cert) == "other") {
                EXPECT_EQ(r.exit_code, 1) << describe(r);
                EXPECT_TRUE(has(r.err, "not trusted for ::1")) << describe(r);
                EXPECT_FALSE(has(r.out, "---->USER")) << describe(r);
                continue;
            }
            EXPECT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_TRUE(has(r.out, active ? "---->EPRT |2|::1|" : "---->EPSV")) << describe(r);
            EXPECT_TRUE(remote(active ? "in6a/f.bin" : "in6p/f.bin") == bytes) << describe(r);
        }
        server_stop(srv);
        certs_remove(certs);
        remove_tree(local);
        local.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsFile, ::testing::Values(SERVER_VSFTPD, SERVER_PYFTPDLIB));

// --- refusals: the run ends before the user name goes out ---------------------

struct refusal_case {
    const char *name;
    const char *cert;    // what the server shows
    const char *trust;   // what -c names; "" for the system's store
    const char *message; // part of what dorv says
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.name;
}

const refusal_case REFUSALS[] = {
    {"OtherName", "other", "ca.pem", "IP address mismatch"},
    {"SelfSignedWithoutTrust", "self", "", "self-signed certificate"},
    {"Expired", "expired", "ca.pem", "certificate has expired"},
    {"PrivateCaWithoutTrust", "good", "", "unable to get local issuer certificate"},
};

class TlsRefused : public TlsTest<std::tuple<server_kind, refusal_case>> {};

// With unlimited attempts: a refusal must end the run by itself, exit 1,
// and neither the trace nor the server may have seen a USER or PASS.
TEST_P(TlsRefused, EndsBeforeLogin) {
    auto [kind, c] = GetParam();
    tls_server_options o;
    o.cert = c.cert;
    ASSERT_NO_FATAL_FAILURE(start(kind, o));
    ASSERT_EQ(write_file(local + "/f.bin", "data"), 0);
    auto a = args("f.bin", "in");
    if (*c.trust == '\0')
        a.erase(a.begin() + 1, a.begin() + 3); // no -c FILE
    else
        a[2] = cert_path(certs, c.trust);
    a.erase(a.end() - 2, a.end()); // no -r: attempts without limit
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run(a, r));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(has(r.err, c.message)) << describe(r);
    EXPECT_FALSE(has(r.out, "---->USER")) << describe(r);
    EXPECT_FALSE(server_got("USER")) << server_log();
    EXPECT_FALSE(server_got("PASS")) << server_log();
    EXPECT_FALSE(has(r.out, "Waiting to restart")) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsRefused,
                         ::testing::Combine(::testing::Values(SERVER_VSFTPD, SERVER_PYFTPDLIB),
                                            ::testing::ValuesIn(REFUSALS)));

// The same self-signed certificate is accepted once -c names it: what the
// refusal above turned on is trust, nothing else.
TEST_P(TlsFile, SelfSignedAcceptedWhenTrusted) {
    tls_server_options o;
    o.cert = "self";
    ASSERT_NO_FATAL_FAILURE(start(GetParam(), o));
    std::string bytes = random_bytes(1000, 8);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    auto a = args("f.bin", "in");
    a[2] = cert_path(certs, "self.pem");
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run(a, r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(remote("in/f.bin") == bytes) << describe(r);
}

// A server that will not encrypt the data connections: the run ends after
// PROT, before any data connection, and the file is not sent in the clear.
TEST(TlsProtRefused, EndsBeforeAnyDataConnection) {
    test_certs certs;
    real_server srv;
    ASSERT_EQ(certs_make(certs), 0) << certs.error;
    tls_server_options o;
    o.refuse_prot = true;
    ASSERT_EQ(tls_server_start(srv, SERVER_PYFTPDLIB, certs, o), 0) << srv.error;
    std::string local = make_temp_dir("dorv-local-");
    ASSERT_EQ(write_file(local + "/f.bin", "secret data"), 0);
    run_result r;
    ASSERT_EQ(run_dorv({"-e", "-c", cert_path(certs, "ca.pem"), "-D", "-u", srv.user, "-p",
                        srv.pass, "-h", "127.0.0.1", "-i", local + "/f.bin", "-d", "in", "-w", "0"},
                       r),
              0);
    std::string log;
    read_file(srv.work + "/server.log", log);
    server_stop(srv);
    certs_remove(certs);
    remove_tree(local);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "The server refused to encrypt the data connections (534 Protection "
                           "level not allowed)"))
        << describe(r);
    EXPECT_FALSE(has(r.out, "---->PASV")) << describe(r);
    EXPECT_FALSE(has(log, "<- PASV")) << log;
    EXPECT_FALSE(has(log, "<- STOR")) << log;
}

// --- refusals from servers without TLS (the scripted server) ---------------------

struct script_case {
    const char *name;
    std::vector<script_rule> rules;
    int exit_code;
    const char *message;
    int conns; // control connections the run made
};

void PrintTo(const script_case &c, std::ostream *os) {
    *os << c.name;
}

class TlsScripted : public ::testing::TestWithParam<script_case> {};

const script_case SCRIPTED[] = {
    // A plain server: AUTH is an unknown command. Never down to plain text.
    {"AuthRefused", {}, 1, "The server refused TLS (500 unknown command)", 1},
    {"AuthNotImplemented",
     {{.cmd = "AUTH", .reply = "502 Command not implemented"}},
     1,
     "The server refused TLS (502 Command not implemented)",
     1},
    // Refused for now: a failed attempt, retried, still no login in the clear.
    {"AuthRefusedForNow",
     {{.cmd = "AUTH", .reply = "431 Unable to accept security mechanism"}},
     255,
     "The server cannot take TLS now (431 Unable to accept security mechanism)",
     2},
    // The server agrees, then speaks no TLS: a broken handshake is a failed
    // attempt, retried, and never a login in the clear.
    {"HandshakeCut",
     {{.cmd = "AUTH", .reply = "234 go", .action = REPLY_THEN_CLOSE}},
     255,
     "TLS handshake on the control connection failed",
     2},
    // Plain text right behind the 234 could have been put there by anyone
    // on the way: it is never read as a reply.
    {"PlainTextAfterAuthReply",
     {{.cmd = "AUTH", .reply = "234 go\r\n331 send the password"}},
     255,
     "The server sent plain text where TLS should begin",
     2},
};

TEST_P(TlsScripted, NothingInTheClear) {
    const script_case &c = GetParam();
    std::string dir = make_temp_dir("dorv-tls-script-");
    ASSERT_EQ(write_file(dir + "/f.bin", "data"), 0);
    script_server s;
    s.rules = c.rules;
    s.limit_ms = 20000;
    ASSERT_EQ(script_start(s), 0) << s.error;
    run_result r;
    run_options o;
    o.limit_ms = 60000;
    ASSERT_EQ(run_dorv({"-e", "-u", "anna", "-p", "secret-pw", "-h", "127.0.0.1", "-i",
                        dir + "/f.bin", "-d", "in", "-w", "0", "-r", "2"},
                       r, o),
              0);
    script_stop(s);
    remove_tree(dir);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r) << script_dialog(s);
    EXPECT_TRUE(has(r.err, c.message)) << describe(r);
    EXPECT_EQ(static_cast<int>(s.conns.size()), c.conns) << script_dialog(s);
    for (const auto &conn : s.conns) {
        ASSERT_FALSE(conn.lines.empty()) << script_dialog(s);
        EXPECT_EQ(conn.lines[0], "AUTH TLS") << script_dialog(s);
        for (const auto &line : conn.lines) {
            EXPECT_FALSE(has(line, "USER")) << script_dialog(s);
            EXPECT_FALSE(has(line, "secret-pw")) << script_dialog(s);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsScripted, ::testing::ValuesIn(SCRIPTED),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the control port --------------------------------------------------------

// pyftpdlib on port 2121 only: -P reaches it, plain and with TLS; without
// -P dorv goes to port 21, where nothing listens.
TEST(ControlPort, UploadsToAnotherPort) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "with -e" : "plain");
        test_certs certs;
        real_server srv;
        std::string local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(local.empty());
        if (tls) {
            ASSERT_EQ(certs_make(certs), 0) << certs.error;
            tls_server_options o;
            o.port = 2121;
            ASSERT_EQ(tls_server_start(srv, SERVER_PYFTPDLIB, certs, o), 0) << srv.error;
        } else {
            server_options o;
            o.port = 2121;
            ASSERT_EQ(server_start(srv, SERVER_PYFTPDLIB, o), 0) << srv.error;
        }
        std::string bytes = random_bytes(10000, 6);
        ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
        auto args = [&](bool with_port) {
            std::vector<std::string> a{
                "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i", local + "/f.bin",
                "-d", "in",     "-w", "0",      "-r", "1"};
            if (with_port) a.insert(a.end(), {"-P", "2121"});
            if (tls) a.insert(a.end(), {"-e", "-c", cert_path(certs, "ca.pem")});
            return a;
        };
        run_result r;
        ASSERT_EQ(run_dorv(args(true), r), 0);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        std::string got;
        EXPECT_EQ(read_file(server_path(srv, "in/f.bin"), got), 0);
        EXPECT_TRUE(got == bytes);
        run_result at21;
        ASSERT_EQ(run_dorv(args(false), at21), 0);
        EXPECT_EQ(at21.exit_code, 255) << describe(at21);
        server_stop(srv);
        certs_remove(certs);
        remove_tree(local);
    }
}

} // namespace
} // namespace dorv::test

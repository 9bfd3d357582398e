// Faults over TLS: the relay (tests/fault/relay.h) between dorv and a real
// server that requires TLS resets data connections at chosen offsets, or
// the control connection in the middle of a transfer. The relay passes
// encrypted bytes it cannot read; each attempt after a cut must resume
// from the size the server then has, and the file must end up whole.
#include "fault/relay.h"
#include "harness/run.h"
#include "harness/tls_servers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

constexpr int PASV_MIN = 30100, PASV_MAX = 30109;
constexpr int64_t MiB = 1024 * 1024;

struct fault_case {
    const char *name;
    int64_t size;
    int data_cut_count;                  // random cuts of the data connections
    std::vector<int64_t> control_cuts{}; // per control connection, by its data bytes
};

void PrintTo(const fault_case &c, std::ostream *os) {
    *os << c.name;
}

const fault_case CASES[] = {
    {"DataCutAtRandomOffsets", 6 * MiB, 6},
    // Lost in the middle of the transfer, and lost as the data connection opens.
    {"ControlLostDuringTransfer", 4 * MiB, 0, {MiB}},
    {"ControlLostAtDataConnection", 2 * MiB, 0, {0}},
    // Two data cuts, then the third attempt loses its control connection.
    {"BothLost", 4 * MiB, 2, {-1, -1, MiB}},
};

// The attempts of a -D trace, each from its AUTH TLS on.
std::vector<std::string> attempts_of(const std::string &trace) {
    std::vector<std::string> v;
    for (size_t at = trace.find("---->AUTH TLS"); at != std::string::npos;) {
        size_t next = trace.find("---->AUTH TLS", at + 1);
        v.push_back(trace.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return v;
}

// The offset of the REST that follows SIZE in one attempt; -1 when none.
int64_t resume_offset(const std::string &attempt) {
    size_t size = attempt.find("---->SIZE");
    if (size == std::string::npos) return -1;
    size_t rest = attempt.find("---->REST ", size);
    if (rest == std::string::npos) return -1;
    return std::strtoll(attempt.c_str() + rest + 10, nullptr, 10);
}

// A real server that requires TLS behind the relay.
template <typename Param>
class BehindRelay : public ::testing::TestWithParam<Param> {
  protected:
    test_certs certs;
    real_server srv;
    fault::relay relay;
    std::string local;
    void TearDown() override {
        fault::relay_stop(relay);
        server_stop(srv);
        certs_remove(certs);
        if (!local.empty()) remove_tree(local);
    }
    // Starts a server of kind requiring TLS, its data ports within the
    // relay's range; the caller adds its cuts and starts the relay.
    void start_server(server_kind kind) {
        std::string why;
        if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(certs_make(certs), 0) << certs.error;
        tls_server_options o;
        o.address = "127.0.0.2";
        o.pasv_min = PASV_MIN;
        o.pasv_max = PASV_MAX;
        ASSERT_EQ(tls_server_start(srv, kind, certs, o), 0) << srv.error;
        relay.cfg.data_min = PASV_MIN;
        relay.cfg.data_max = PASV_MAX;
    }
};

class FaultTls : public BehindRelay<std::tuple<server_kind, fault_case>> {};

TEST_P(FaultTls, FileArrivesWholeResumed) {
    auto [kind, c] = GetParam();
    start_server(kind);
    if (IsSkipped() || HasFatalFailure()) return;
    relay.cfg.control_cuts = c.control_cuts;
    // A fixed seed per case, so a failure can be replayed.
    // An offset counts from the start of its own connection; all of them
    // together stay within half the file, so each connection carries its cut.
    std::mt19937_64 rng(static_cast<uint64_t>(c.size) + static_cast<uint64_t>(c.data_cut_count));
    std::uniform_int_distribution<int64_t> pick(
        64 * 1024, c.data_cut_count ? c.size / (2 * c.data_cut_count) : 64 * 1024);
    for (int i = 0; i < c.data_cut_count; i++)
        relay.cfg.data_cuts.push_back(pick(rng));
    ASSERT_EQ(fault::relay_start(relay), 0) << relay.error;

    local = make_temp_dir("dorv-fault-tls-");
    ASSERT_FALSE(local.empty());
    std::string bytes = random_bytes(static_cast<size_t>(c.size), 11);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    ASSERT_EQ(set_mtime(local + "/f.bin", -3600), 0); // the partial copies are newer
    run_result r;
    run_options ro;
    ro.limit_ms = 120000;
    ASSERT_EQ(
        run_dorv({"-e", "-c", cert_path(certs, "ca.pem"), "-D", "-u", srv.user, "-p", srv.pass,
                  "-h", "127.0.0.1", "-i", local + "/f.bin", "-d", "up", "-w", "0", "-r", "20"},
                 r, ro),
        0);
    fault::relay_stop(relay);
    std::string log = "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
    ASSERT_FALSE(r.timed_out) << log;
    EXPECT_EQ(r.exit_code, 0) << log;
    std::string got;
    EXPECT_EQ(read_file(server_path(srv, "up/f.bin"), got), 0);
    EXPECT_EQ(got.size(), bytes.size()) << log;
    EXPECT_TRUE(got == bytes) << "the bytes on the server differ";

    // Every data cut took effect, and the first control cut did (whether
    // that attempt failed depends on the server: one may read the data
    // connection to its end and the transfer count as whole). No attempt
    // started further back than the one before it, and after data cuts the
    // upload resumed from what the server had, not from the start.
    EXPECT_EQ(relay.data_cuts_done.load(), c.data_cut_count) << log;
    if (!c.control_cuts.empty() && c.control_cuts[0] >= 0) {
        EXPECT_GE(relay.control_cuts_done.load(), 1) << log;
    }
    auto attempts = attempts_of(r.out);
    ASSERT_GE(attempts.size(), static_cast<size_t>(c.data_cut_count) + 1) << log;
    int64_t last = 0;
    for (size_t i = 1; i < attempts.size(); i++) {
        int64_t at = resume_offset(attempts[i]);
        if (at == -1) continue; // lost before it asked for the size
        EXPECT_GE(at, last) << "attempt " << i + 1 << "\n" << log;
        last = at;
    }
    if (c.data_cut_count > 0) {
        EXPECT_GT(last, 0) << log;
    }
}

// Each connection's handshake takes one ClientHello: the key share the
// client offers first is one the server takes (vsftpd takes P-256 only,
// and a share it does not take costs a round trip on every connection).
class TlsHellos : public BehindRelay<server_kind> {
  protected:
    // The server of this case requiring TLS on 127.0.0.2, behind the relay
    // that counts what crosses it.
    void SetUp() override {
        start_server(GetParam());
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(fault::relay_start(relay), 0) << relay.error;
    }
};

TEST_P(TlsHellos, OneClientHelloPerConnection) {
    local = make_temp_dir("dorv-tls-hello-");
    ASSERT_FALSE(local.empty());
    ASSERT_EQ(make_dirs(local + "/t"), 0);
    for (const char *name : {"a.bin", "b.bin"})
        ASSERT_EQ(write_file(local + "/t/" + name, random_bytes(3000, 5)), 0);
    run_result r;
    ASSERT_EQ(
        run_dorv({"-e", "-c", cert_path(certs, "ca.pem"), "-s", "-u", srv.user, "-p", srv.pass,
                  "-h", "127.0.0.1", "-i", local + "/t", "-d", "up", "-w", "0", "-r", "1"},
                 r),
        0);
    fault::relay_stop(relay);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(relay.control_connections.load(), 1);
    EXPECT_EQ(relay.data_connections.load(), 2);
    EXPECT_EQ(relay.client_hellos.load(),
              relay.control_connections.load() + relay.data_connections.load());
}

// The protection commands go with the rest of the login: one file over
// TLS takes the control connection these round trips: AUTH TLS, the
// handshake, USER, PASS, PBSZ and PROT with SYST to CWD and the file's
// SIZE, PASV (not behind PROT: a refused PROT ends the run before any data
// connection is asked for), REST with STOR, the size check, QUIT (with
// PBSZ and PROT apart, 11; with SIZE after the CWD's reply, 10).
TEST_P(TlsHellos, ProtectionGoesWithTheLogin) {
    ASSERT_EQ(server_put(srv, "up/other.bin", "x"), 0); // the directory is there
    local = make_temp_dir("dorv-tls-turns-");
    ASSERT_FALSE(local.empty());
    std::string bytes = random_bytes(3000, 6);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    run_result r;
    ASSERT_EQ(
        run_dorv({"-e", "-c", cert_path(certs, "ca.pem"), "-D", "-u", srv.user, "-p", srv.pass,
                  "-h", "127.0.0.1", "-i", local + "/f.bin", "-d", "up", "-w", "0", "-r", "1"},
                 r),
        0);
    fault::relay_stop(relay);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string got;
    EXPECT_EQ(read_file(server_path(srv, "up/f.bin"), got), 0);
    EXPECT_TRUE(got == bytes);
    // The server's session tickets may reach the relay between the
    // client's last handshake message and its USER, which counts once more.
    EXPECT_GE(relay.control_turns.load(), 9) << r.out;
    EXPECT_LE(relay.control_turns.load(), 10) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsHellos, ::testing::Values(SERVER_VSFTPD, SERVER_PYFTPDLIB));

INSTANTIATE_TEST_SUITE_P(Servers, FaultTls,
                         ::testing::Combine(::testing::Values(SERVER_VSFTPD, SERVER_PYFTPDLIB),
                                            ::testing::ValuesIn(CASES)));

} // namespace
} // namespace dorv::test

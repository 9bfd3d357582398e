// Real servers behind a link on which the end of each upload comes back
// late: the fault proxy passes the client's end of the data on at once and
// the server's close back only HOLD_MS after it, as a slow link shows a
// server that closes its side once it has taken the client's (pyftpdlib);
// or, harder, it passes the client's end on only HOLD_MS late, so that the
// server reads what follows on the control connection before the end of
// the data, as a server slow to take the data would. On one session with
// temporary names (-s -T) the size check of a small file goes before the
// close reaches dorv (a larger file's waits for it), and whatever the
// server does with a command read so soon, every file arrives whole under
// its final name and none is left temporary.
#include "fault/proxy.h"
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {
namespace {

constexpr int HOLD_MS = 150;
constexpr int UPSTREAM_PORT = 2121;

struct slow_file {
    const char *path; // below the tree
    size_t size;
};
const slow_file FILES[] = {{"a.bin", 1},           {"b.bin", 1500},     {"c.bin", 70000},
                           {"sub/d.bin", 200000},  {"sub/e.bin", 4097}, {"sub/f.bin", 0},
                           {"sub/g.bin", 1000000}, {"h.bin", 12345}};

int count_of(const std::vector<std::string> &lines, const std::string &prefix) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

using slow_param = std::tuple<server_kind, bool /* the end reaches the server late */>;

class RealSlowClose : public ::testing::TestWithParam<slow_param> {
  protected:
    real_server srv;
    fault::proxy px;
    std::string local;
    void TearDown() override {
        fault::proxy_stop(px);
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
};

TEST_P(RealSlowClose, SizeCheckGoesBeforeTheCloseComesBack) {
    auto [kind, end_late] = GetParam();
    std::string why;
    if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
    // inetutils ftpd takes port 21 only: the proxy takes another one then.
    bool fixed = kind == SERVER_INETUTILS;
    server_options o;
    if (!fixed) o.port = UPSTREAM_PORT;
    ASSERT_EQ(server_start(srv, kind, o), 0) << srv.error;
    fault::proxy_config cfg;
    cfg.listen_port = fixed ? UPSTREAM_PORT : 21;
    cfg.upstream_ip = o.ip;
    cfg.upstream_port = o.port;
    (end_late ? cfg.delay_data_end_ms : cfg.hold_data_end_ms) = HOLD_MS;
    ASSERT_EQ(fault::proxy_start(px, cfg), 0) << px.error;

    local = make_temp_dir("dorv-slowclose-");
    ASSERT_FALSE(local.empty());
    unsigned seed = 3;
    for (const auto &f : FILES) {
        std::string path = local + "/t/" + f.path;
        ASSERT_EQ(make_dirs(path.substr(0, path.rfind('/'))), 0);
        ASSERT_EQ(write_file(path, random_bytes(f.size, seed++)), 0);
    }
    run_result r;
    run_options ro;
    ro.cwd = local;
    ASSERT_EQ(
        run_dorv({"-D", "-s", "-T", "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-P",
                  std::to_string(cfg.listen_port), "-d", "up", "-w", "0", "-r", "1", "-i", "t"},
                 r, ro),
        0);
    fault::proxy_stop(px);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);

    for (const auto &f : FILES) {
        std::string rel = std::string("up/t/") + f.path, got, want;
        ASSERT_EQ(read_file(local + "/t/" + f.path, want), 0);
        EXPECT_EQ(read_file(server_path(srv, rel), got), 0) << rel;
        EXPECT_TRUE(got == want) << rel << " did not arrive whole";
        std::string dir = rel.substr(0, rel.rfind('/') + 1);
        std::string name = rel.substr(rel.rfind('/') + 1);
        std::string part;
        EXPECT_EQ(read_file(server_path(srv, dir + "." + name + ".dorv-part"), part), -1)
            << rel << " left under its temporary name";
    }
    ASSERT_EQ(px.sessions.size(), 1u);
    const fault::session_record &s = px.sessions[0];
    int files = static_cast<int>(std::size(FILES)), small = 0;
    for (const auto &f : FILES)
        small += f.size <= 64 * 1024;
    // Each check of a small file went while the close was held, not once it
    // came. A server that reads commands during its transfer (pyftpdlib,
    // pure-ftpd) answers one that came before the end of the data too soon:
    // after three such answers and none in order the session's checks wait
    // for the final reply.
    if (!end_late)
        EXPECT_EQ(s.sizes_while_held, small) << describe(r);
    else
        EXPECT_GE(s.sizes_while_held, std::min(small, 3)) << describe(r);
    EXPECT_EQ(count_of(s.commands, "RNTO "), files);
    // A check answered too soon is asked once more.
    int too_soon = 0;
    for (size_t at = r.out.find("answered the size check before"); at != std::string::npos;
         at = r.out.find("answered the size check before", at + 1))
        too_soon++;
    EXPECT_EQ(count_of(s.commands, "SIZE "), 2 * files + too_soon) << describe(r);
    std::printf("[ figures ] %s -s -T, the %s held %d ms: %d of %d checks before it, %d "
                "answered too soon, %.1f s\n",
                server_name(kind), end_late ? "data's end" : "close", HOLD_MS, s.sizes_while_held,
                files, too_soon, r.seconds);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealSlowClose,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD,
                                                              SERVER_INETUTILS, SERVER_PROFTPD,
                                                              SERVER_PUREFTPD),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<slow_param> &i) {
                             return std::string(server_name(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_end_late" : "_close_late");
                         });

} // namespace
} // namespace dorv::test

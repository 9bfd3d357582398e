// Real FTP servers from Debian's packages, started by a test inside its own
// network namespace on 127.0.0.1 port 21, each with a fresh root directory.
//
// pyftpdlib runs as whoever runs the tests. vsftpd needs real root (it
// checks credentials through PAM and changes to the login user), so it logs
// in a dedicated local account, dorvftp, created on first use with a random
// password kept in a root-only file; the account's files never leave the
// per-test root, which vsftpd chroots into (or, started without the chroot,
// which the tests name by its absolute path).
//
// GNU inetutils ftpd (Debian's inetutils-ftpd, which conflicts with the
// vsftpd package) runs from the package unpacked by tools/test under
// /var/cache/dorv-tests, as a standalone daemon, as real root. It logs in
// the account dorvinet through the password database and, as /etc/ftpchroot
// names that account, chroots it into its home; the test's root is mounted
// over that home in the test's own mount namespace, so parallel tests each
// see their own.
//
// proftpd (Debian's proftpd-core) and pure-ftpd conflict with the vsftpd
// package too and run the same way, unpacked there by tools/test, in the
// foreground as our children. Both log in the account dorvhome through the
// password database and chroot it into its home (proftpd: DefaultRoot ~;
// pure-ftpd: -A), over which the test's root is mounted as for inetutils.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace dorv::test {

enum server_kind {
    SERVER_PYFTPDLIB,
    SERVER_VSFTPD,
    SERVER_INETUTILS,
    SERVER_PROFTPD,
    SERVER_PUREFTPD
};

struct real_server {
    server_kind kind = SERVER_PYFTPDLIB;
    pid_t pid = -1;       // leader of the server's process group, -1 when stopped
    bool daemon = false;  // pid is a daemon that left us (not our child)
    bool mounted = false; // root (and the login's home) are mounts of ours
    std::string root;     // the server's root on disk: "/" of the FTP session
    std::string work;     // config and log of this server
    std::string user;     // login accepted by the server
    std::string pass;
    std::string error; // why the last call failed
};

// "pyftpdlib", "vsftpd", "inetutils", "proftpd" or "pureftpd".
const char *server_name(server_kind kind);

// 0 when this machine can run the server; -1 with the reason in why (for
// GTEST_SKIP), e.g. vsftpd without real root or a server not installed.
int server_usable(server_kind kind, std::string &why);

// Starts the server on 127.0.0.1:21 in the calling process's network
// namespace and waits (bounded) until the port accepts. 0, or -1 with the
// reason and the server's log in s.error; nothing is left running then.
int server_start(real_server &s, server_kind kind);

// What a server may be given beyond the defaults, the way its users
// configure it.
struct server_options {
    std::string ip = "127.0.0.1"; // or an IPv6 address such as "::1"
    int port = 21;
    // A greeting of these lines (vsftpd: banner_file; pyftpdlib: the
    // handler's banner); empty: the server's own one-line greeting.
    std::vector<std::string> banner{};
    // A message of these lines with the reply to PASS (pyftpdlib: the
    // user's msg_login); empty: the server's own.
    std::vector<std::string> login_message{};
    // vsftpd: show a directory's .message file on entering it.
    bool dir_message = false;
    // Above 0: the root is a file system of this many bytes of its own (a
    // tmpfs in the test's mount namespace), so a larger upload fills it.
    size_t root_limit = 0;
    // vsftpd: chroot_local_user=YES with allow_writeable_chroot=YES (the
    // usual upload set-up). Without it the login lands in root as an
    // absolute path of the machine, and "/" is the machine's root.
    bool chroot = true;
    // vsftpd, proftpd: lines added at the end of its configuration. proftpd's
    // ModulePath is the unpacked package's, so a module loads by name, e.g.
    // "LoadModule mod_digest.c\nDigestEngine on\n" for HASH, XMD5 and the like,
    // or "MaxClientsPerHost 3\n".
    std::string extra_config{};
    // Every server but pyftpdlib: arguments added to its command line, e.g.
    // {"-C", "3"} for pure-ftpd's limit of logins per address.
    std::vector<std::string> extra_args{};
    // The server process's time zone (TZ), as a server set to local time
    // runs: "Asia/Tokyo"; empty: the zone the tests run in.
    std::string tz{};
    // pyftpdlib: a Python script run in place of its command line, given
    // IP PORT ROOT USER PASS as arguments (tls_servers.cpp writes one).
    std::string pyftpdlib_script{};
};

// server_start with the given address, port, messages and root.
int server_start(real_server &s, server_kind kind, const server_options &o);

// Stops the whole process group (TERM, then KILL after a bounded wait) and
// removes the root and work directories. Safe to call twice.
void server_stop(real_server &s);

// The absolute path on disk of rel (a path below the server's root).
std::string server_path(const real_server &s, const std::string &rel);

// Puts a file of the given bytes at rel below the root, creating its
// directories, owned so that the server's login may replace or extend it.
int server_put(const real_server &s, const std::string &rel, const std::string &bytes);

// --- small file helpers shared by the tests -------------------------------

// A new private directory under $TMPDIR or /tmp, named prefix + random; "" on failure.
std::string make_temp_dir(const char *prefix);
// Removes a path and everything below it; missing is fine.
void remove_tree(const std::string &path);
// Creates every missing directory of path; 0 or -1.
int make_dirs(const std::string &path);
int write_file(const std::string &path, const std::string &bytes);
// 0 with the file's bytes in out, or -1.
int read_file(const std::string &path, std::string &out);
// Every directory ("d path") and regular file ("f path size") below root,
// by path relative to root.
std::set<std::string> tree_listing(const std::string &root);
// Every regular file below root with its bytes, by path relative to root.
std::map<std::string, std::string> files_below(const std::string &root);
// n bytes from a fixed-seed generator: reproducible, never all zero.
std::string random_bytes(size_t n, unsigned seed);

// Moves a file's modification time offset seconds from now (a server's
// copy counts as part of a file only when written after it changed); 0 or -1.
int set_mtime(const std::string &path, long offset);

// A file of size random bytes (seed) as f.path, alone in a new directory
// f.dir named after prefix; f.bytes holds what it holds. Fails the test
// when it cannot be made.
struct local_file {
    std::string dir, path, bytes;
};
void make_local_file(local_file &f, size_t size, const char *prefix, unsigned seed);

// A connected pair of sockets on 127.0.0.1: the connecting end and the
// accepted one. Fails the test when it cannot be made.
void connected_pair(int *client, int *server);

} // namespace dorv::test

// Real FTP servers from Debian's packages, started by a test inside its own
// network namespace on 127.0.0.1 port 21, each with a fresh root directory.
//
// pyftpdlib runs as whoever runs the tests. vsftpd needs real root (it
// checks credentials through PAM and changes to the login user), so it logs
// in a dedicated local account, dorvftp, created on first use with a random
// password kept in a root-only file; the account's files never leave the
// per-test root, which vsftpd chroots into.
#pragma once

#include <sys/types.h>

#include <string>

namespace dorv::test {

enum server_kind { SERVER_PYFTPDLIB, SERVER_VSFTPD };

struct real_server {
    server_kind kind = SERVER_PYFTPDLIB;
    pid_t pid = -1;   // leader of the server's process group, -1 when stopped
    std::string root; // the server's root on disk: "/" of the FTP session
    std::string work; // config and log of this server
    std::string user; // login accepted by the server
    std::string pass;
    std::string error; // why the last call failed
};

// "pyftpdlib" or "vsftpd".
const char *server_name(server_kind kind);

// 0 when this machine can run the server; -1 with the reason in why (for
// GTEST_SKIP), e.g. vsftpd without real root or a server not installed.
int server_usable(server_kind kind, std::string &why);

// Starts the server on 127.0.0.1:21 in the calling process's network
// namespace and waits (bounded) until the port accepts. 0, or -1 with the
// reason and the server's log in s.error; nothing is left running then.
int server_start(real_server &s, server_kind kind);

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
// n bytes from a fixed-seed generator: reproducible, never all zero.
std::string random_bytes(size_t n, unsigned seed);

} // namespace dorv::test

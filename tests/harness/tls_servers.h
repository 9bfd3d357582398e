// FTP servers that require TLS, and the certificates they show, made fresh
// by each test with the openssl command-line tool:
//
//   ca.pem            a private certificate authority (what -c is given)
//   good.pem          signed by it, for 127.0.0.1 and ::1 (IP entries) and localhost
//   other.pem         signed by it, for other.invalid only
//   expired.pem       signed by it, for 127.0.0.1, valid only in January 2020
//   self.pem          self-signed, for 127.0.0.1
//
// Each certificate has its key in the matching .key file. The servers are
// configured as their users configure explicit FTPS: vsftpd with
// ssl_enable, force_local_logins_ssl and force_local_data_ssl (and its
// default require_ssl_reuse), pyftpdlib's TLS_FTPHandler with TLS required
// on the control and data connections.
#pragma once

#include "harness/servers.h"

#include <string>

namespace dorv::test {

struct test_certs {
    std::string dir; // holds the files above; removed by certs_remove
    std::string error;
};

// 0 with every certificate made, or -1 with the tool's output in c.error.
int certs_make(test_certs &c);
void certs_remove(test_certs &c);
// The path of one of the files above, e.g. cert_path(c, "good.pem").
std::string cert_path(const test_certs &c, const char *name);

struct tls_server_options {
    const char *cert = "good"; // which certificate the server shows
    int port = 21;
    std::string address = "127.0.0.1"; // where the server listens
    // vsftpd: data connections need the control connection's session
    // (vsftpd's default); off only where a client cannot resume.
    bool require_reuse = true;
    int pasv_min = 0, pasv_max = 0; // passive port range; 0: the server's choice
    // pyftpdlib: answer PROT with 534, as a server that will not encrypt data.
    bool refuse_prot = false;
};

// server_start with TLS required; the same contract.
int tls_server_start(real_server &s, server_kind kind, const test_certs &c,
                     const tls_server_options &o = {});

} // namespace dorv::test

/*
 * Makes throwaway certificates with the openssl command line and starts vsftpd or pyftpdlib so
 * that login and data need TLS. certs_make comes first and fills one directory, which
 * tls_server_start then reads by file name. The TLS settings reach vsftpd as added configuration
 * lines and pyftpdlib as a generated Python script, and server_start does the launching. Keep the
 * directory until the server has stopped, then call certs_remove.
 */
#include "harness/tls_servers.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace dorv::test {

namespace {

// openssl ca needs a little database of its own; the expired certificate
// is the one thing that needs it, for its dates in the past.
const char *CA_CONFIG = "[ca]\n"
                        "default_ca = test_ca\n"
                        "[test_ca]\n"
                        "dir = .\n"
                        "database = index.txt\n"
                        "new_certs_dir = .\n"
                        "serial = serial\n"
                        "default_md = sha256\n"
                        "policy = any\n"
                        "copy_extensions = copy\n"
                        "unique_subject = no\n"
                        "[any]\n"
                        "commonName = supplied\n";

// EC keys: made in milliseconds, where RSA keys would cost each test a second.
const char *NEW_KEY = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

// Its log names every command received ("<- USER ..."), so a test can tell
// what reached the server.
const char *PYFTPDLIB_TLS = R"(import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer

address, port, root, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
cert, key, pasv_min, pasv_max = sys.argv[6], sys.argv[7], int(sys.argv[8]), int(sys.argv[9])
refuse_prot = sys.argv[10] == "1"
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
handler = TLS_FTPHandler
handler.authorizer = authorizer
handler.certfile = cert
handler.keyfile = key
handler.tls_control_required = True
handler.tls_data_required = True
if pasv_min > 0:
    handler.passive_ports = range(pasv_min, pasv_max + 1)
if refuse_prot:
    handler.ftp_PROT = lambda self, line: self.respond("534 Protection level not allowed")
logging.basicConfig(level=logging.DEBUG)
FTPServer((address, port), handler).serve_forever()
)";

} // namespace

std::string cert_path(const test_certs &c, const char *name) {
    return c.dir + "/" + name;
}

// On failure c.dir stays set, so certs_remove can still clean up. The directory is opened to 0755
// only at the end, because a server that has given up root must still reach its key.
int certs_make(test_certs &c) {
    c.dir = make_temp_dir("dorv-certs-");
    if (c.dir.empty()) {
        c.error = "cannot create a directory for the certificates";
        return -1;
    }
    // openssl ca wants its database to exist, even if empty, and a first serial number in hex.
    // CA_CONFIG names both relative to ".", which is why the script must cd first.
    if (write_file(c.dir + "/ca.cnf", CA_CONFIG) == -1 ||
        write_file(c.dir + "/index.txt", "") == -1 || write_file(c.dir + "/serial", "01\n") == -1) {
        c.error = "cannot write the certificate authority's files";
        return -1;
    }
    std::string k = NEW_KEY;
    // Shared by good, expired and self, so the name check passes for either loopback address and
    // the latter two fail only on date or issuer. In the same way, other fails only on its name.
    std::string leaf_ip =
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
    // Without copy_extensions, x509 -req would drop the request's subjectAltName.
    std::string sign = " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -copy_extensions copy";
    std::string script =
        "set -e; cd '" + c.dir + "'\n" + "openssl req -x509 " + k +
        " -keyout ca.key -out ca.pem -days 30 -subj '/CN=dorv test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n" +
        "openssl req -new " + k + " -keyout good.key -out good.csr" + leaf_ip + "\n" +
        "openssl x509 -req -in good.csr -out good.pem" + sign + "\n" + "openssl req -new " + k +
        " -keyout other.key -out other.csr -subj /CN=other.invalid"
        " -addext subjectAltName=DNS:other.invalid\n" +
        "openssl x509 -req -in other.csr -out other.pem" + sign + "\n" + "openssl req -new " + k +
        " -keyout expired.key -out expired.csr" + leaf_ip + "\n" +
        "openssl ca -config ca.cnf -batch -notext -cert ca.pem -keyfile ca.key -in expired.csr"
        " -out expired.pem -startdate 20200101000000Z -enddate 20200131000000Z\n" +
        "openssl req -x509 " + k + " -keyout self.key -out self.pem -days 30" + leaf_ip + "\n" +
        // Servers read their key after giving up root (vsftpd's session).
        "chmod 644 *.key *.pem\n";
    std::string out = c.dir + "/openssl.log";
    // The outer shell expands the file into one argument and does not parse the result again, so
    // the script's own single quotes survive.
    std::string cmd = "sh -c \"$(cat '" + c.dir + "/make.sh')\" >'" + out + "' 2>&1";
    if (write_file(c.dir + "/make.sh", script) == -1 || std::system(cmd.c_str()) != 0) {
        // The log lies inside c.dir, so it is copied into the error before certs_remove can delete
        // it.
        std::string log;
        read_file(out, log);
        c.error = "making the test certificates failed:\n" + log;
        return -1;
    }
    ::chmod(c.dir.c_str(), 0755);
    return 0;
}

void certs_remove(test_certs &c) {
    // Clearing dir afterwards makes a second call do nothing.
    if (!c.dir.empty()) remove_tree(c.dir);
    c.dir.clear();
}

int tls_server_start(real_server &s, server_kind kind, const test_certs &c,
                     const tls_server_options &o) {
    // o.cert is a bare stem matching what certs_make wrote: "expired" gives expired.pem and
    // expired.key.
    std::string cert = cert_path(c, (std::string(o.cert) + ".pem").c_str());
    std::string key = cert_path(c, (std::string(o.cert) + ".key").c_str());
    server_options so;
    so.port = o.port;
    so.ip = o.address;
    if (kind == SERVER_VSFTPD) {
        so.extra_config = "ssl_enable=YES\n"
                          "rsa_cert_file=" +
                          cert + "\nrsa_private_key_file=" + key +
                          "\n"
                          "force_local_logins_ssl=YES\n"
                          "force_local_data_ssl=YES\n"
                          "debug_ssl=YES\n";
        // vsftpd by default demands that data connections reuse the control connection's TLS
        // session, so only the opposite needs a line.
        if (!o.require_reuse) so.extra_config += "require_ssl_reuse=NO\n";
        // With 0, neither bound is written and vsftpd picks its own ports.
        if (o.pasv_min > 0)
            so.extra_config += "pasv_min_port=" + std::to_string(o.pasv_min) +
                               "\npasv_max_port=" + std::to_string(o.pasv_max) + "\n";
    } else {
        // The script's extra arguments ride on its path: server_start adds
        // ROOT USER PASS PORT, so the rest is given through a wrapper.
        std::string py = c.dir + "/tls_ftpd_" + std::to_string(o.port) + ".py";
        std::string wrapped = std::string(PYFTPDLIB_TLS);
        // This must run before the script's body. The script name and server_start's five
        // arguments fill argv[0] to argv[5], so cert lands at argv[6] and the refuse flag at
        // argv[10].
        std::string head = "import sys\nsys.argv += ['" + cert + "', '" + key + "', '" +
                           std::to_string(o.pasv_min) + "', '" + std::to_string(o.pasv_max) +
                           "', '" + (o.refuse_prot ? "1" : "0") + "']\n";
        // The port in the file name keeps servers that share one certificate directory from
        // overwriting each other's script.
        if (write_file(py, head + wrapped) == -1) {
            s.error = "cannot write " + py;
            return -1;
        }
        so.pyftpdlib_script = py;
    }
    return server_start(s, kind, so);
}

} // namespace dorv::test

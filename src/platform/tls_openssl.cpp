// TLS through OpenSSL 3. The socket is switched to non-blocking mode for the
// life of a connection, so every wait is the platform's wait for the socket
// with the time left of the call's bound; its old mode is given back when
// the connection ends. Each call's outcome goes into the caller's
// tls_status: the library's error queue is per thread, and nothing of one
// connection's failure is kept here.
//
// The library is loaded when the first TLS client is made, not linked:
// mapping and relocating libssl and libcrypto at every start costs memory
// and time that a run without -e never needs.
#include "platform/tls.h"

#include "platform/tls_common.h"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

// Every library function this file calls, as the headers declare it (the
// headers' macros, such as SSL_set_mode, end in one of these too).
#define DORV_OPENSSL_CALLS(X)                                                                      \
    X(BIO_free)                                                                                    \
    X(BIO_new)                                                                                     \
    X(BIO_read)                                                                                    \
    X(BIO_s_mem)                                                                                   \
    X(CRYPTO_get_ex_new_index)                                                                     \
    X(ERR_clear_error)                                                                             \
    X(ERR_error_string_n)                                                                          \
    X(ERR_get_error)                                                                               \
    X(ERR_peek_error)                                                                              \
    X(EVP_sha256)                                                                                  \
    X(SSL_CIPHER_get_name)                                                                         \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_get_cert_store)                                                                      \
    X(SSL_CTX_get_ex_data)                                                                         \
    X(SSL_CTX_load_verify_locations)                                                               \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_sess_set_new_cb)                                                                     \
    X(SSL_CTX_set_default_verify_paths)                                                            \
    X(SSL_CTX_set_ex_data)                                                                         \
    X(SSL_CTX_set_verify)                                                                          \
    X(SSL_SESSION_free)                                                                            \
    X(SSL_connect)                                                                                 \
    X(SSL_ctrl)                                                                                    \
    X(SSL_free)                                                                                    \
    X(SSL_get0_param)                                                                              \
    X(SSL_get1_peer_certificate)                                                                   \
    X(SSL_get1_session)                                                                            \
    X(SSL_get_SSL_CTX)                                                                             \
    X(SSL_get_current_cipher)                                                                      \
    X(SSL_get_error)                                                                               \
    X(SSL_get_verify_result)                                                                       \
    X(SSL_get_version)                                                                             \
    X(SSL_new)                                                                                     \
    X(SSL_pending)                                                                                 \
    X(SSL_read_ex)                                                                                 \
    X(SSL_session_reused)                                                                          \
    X(SSL_set_fd)                                                                                  \
    X(SSL_set_quiet_shutdown)                                                                      \
    X(SSL_set_session)                                                                             \
    X(SSL_shutdown)                                                                                \
    X(SSL_write_ex)                                                                                \
    X(TLS_client_method)                                                                           \
    X(X509_NAME_print_ex)                                                                          \
    X(X509_STORE_set_flags)                                                                        \
    X(X509_VERIFY_PARAM_set1_host)                                                                 \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    X(X509_VERIFY_PARAM_set_hostflags)                                                             \
    X(X509_digest)                                                                                 \
    X(X509_free)                                                                                   \
    X(X509_get_subject_name)                                                                       \
    X(X509_verify_cert_error_string)

namespace {

struct openssl_calls {
#define DORV_DECLARE(name) decltype(&::name) name;
    DORV_OPENSSL_CALLS(DORV_DECLARE)
#undef DORV_DECLARE
};

// What is loaded once for the whole process, before any session runs, and
// only read after: the library's calls, and the slot where an SSL_CTX
// keeps its tls_client.
openssl_calls ossl;
std::once_flag ossl_once;
bool ossl_loaded = false;   // every entry of ossl is set
char ossl_why[256] = "";    // why the library could not be loaded
int ossl_client_index = -1; // the SSL_CTX slot of its tls_client

#define DORV_TEXT(x) #x
#define DORV_SONAME(v) "libssl.so." DORV_TEXT(v)
// libssl of the major version the headers are of; it brings libcrypto.
constexpr const char *OPENSSL_LIBRARY = DORV_SONAME(OPENSSL_SHLIB_VERSION);

// Runs once; ossl_loaded tells whether it worked, ossl_why why not.
void load_openssl() {
    void *lib = dlopen(OPENSSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::snprintf(ossl_why, sizeof ossl_why, "cannot load %s for TLS: %s", OPENSSL_LIBRARY,
                      dlerror());
        return;
    }
#define DORV_RESOLVE(name)                                                                         \
    ossl.name = reinterpret_cast<decltype(ossl.name)>(dlsym(lib, #name));                          \
    if (ossl.name == nullptr) {                                                                    \
        std::snprintf(ossl_why, sizeof ossl_why, "%s lacks %s", OPENSSL_LIBRARY, #name);           \
        return;                                                                                    \
    }
    DORV_OPENSSL_CALLS(DORV_RESOLVE)
#undef DORV_RESOLVE
    ossl_client_index = ossl.CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr,
                                                     nullptr, nullptr);
    ossl_loaded = true; // the library stays loaded for the life of the process
}

} // namespace

// From here on every call of the library goes through the loaded table,
// also those the headers' macros expand to.
#define BIO_free ossl.BIO_free
#define BIO_new ossl.BIO_new
#define BIO_read ossl.BIO_read
#define BIO_s_mem ossl.BIO_s_mem
#define CRYPTO_get_ex_new_index ossl.CRYPTO_get_ex_new_index
#define ERR_clear_error ossl.ERR_clear_error
#define ERR_error_string_n ossl.ERR_error_string_n
#define ERR_get_error ossl.ERR_get_error
#define ERR_peek_error ossl.ERR_peek_error
#define EVP_sha256 ossl.EVP_sha256
#define SSL_CIPHER_get_name ossl.SSL_CIPHER_get_name
#define SSL_CTX_ctrl ossl.SSL_CTX_ctrl
#define SSL_CTX_free ossl.SSL_CTX_free
#define SSL_CTX_get_cert_store ossl.SSL_CTX_get_cert_store
#define SSL_CTX_get_ex_data ossl.SSL_CTX_get_ex_data
#define SSL_CTX_load_verify_locations ossl.SSL_CTX_load_verify_locations
#define SSL_CTX_new ossl.SSL_CTX_new
#define SSL_CTX_sess_set_new_cb ossl.SSL_CTX_sess_set_new_cb
#define SSL_CTX_set_default_verify_paths ossl.SSL_CTX_set_default_verify_paths
#define SSL_CTX_set_ex_data ossl.SSL_CTX_set_ex_data
#define SSL_CTX_set_verify ossl.SSL_CTX_set_verify
#define SSL_SESSION_free ossl.SSL_SESSION_free
#define SSL_connect ossl.SSL_connect
#define SSL_ctrl ossl.SSL_ctrl
#define SSL_free ossl.SSL_free
#define SSL_get0_param ossl.SSL_get0_param
#define SSL_get1_peer_certificate ossl.SSL_get1_peer_certificate
#define SSL_get1_session ossl.SSL_get1_session
#define SSL_get_SSL_CTX ossl.SSL_get_SSL_CTX
#define SSL_get_current_cipher ossl.SSL_get_current_cipher
#define SSL_get_error ossl.SSL_get_error
#define SSL_get_verify_result ossl.SSL_get_verify_result
#define SSL_get_version ossl.SSL_get_version
#define SSL_new ossl.SSL_new
#define SSL_pending ossl.SSL_pending
#define SSL_read_ex ossl.SSL_read_ex
#define SSL_session_reused ossl.SSL_session_reused
#define SSL_set_fd ossl.SSL_set_fd
#define SSL_set_quiet_shutdown ossl.SSL_set_quiet_shutdown
#define SSL_set_session ossl.SSL_set_session
#define SSL_shutdown ossl.SSL_shutdown
#define SSL_write_ex ossl.SSL_write_ex
#define TLS_client_method ossl.TLS_client_method
#define X509_NAME_print_ex ossl.X509_NAME_print_ex
#define X509_STORE_set_flags ossl.X509_STORE_set_flags
#define X509_VERIFY_PARAM_set1_host ossl.X509_VERIFY_PARAM_set1_host
#define X509_VERIFY_PARAM_set1_ip_asc ossl.X509_VERIFY_PARAM_set1_ip_asc
#define X509_VERIFY_PARAM_set_hostflags ossl.X509_VERIFY_PARAM_set_hostflags
#define X509_digest ossl.X509_digest
#define X509_free ossl.X509_free
#define X509_get_subject_name ossl.X509_get_subject_name
#define X509_verify_cert_error_string ossl.X509_verify_cert_error_string

namespace dorv {

// Sessions the server handed out and no connection has offered yet. A TLS
// 1.3 server with a session cache (vsftpd) takes each ticket once only,
// so every data connection of a session offers a fresh one; every
// resumed connection brings new ones.
constexpr int SPARE_SESSIONS = 8;

struct tls_client {
    SSL_CTX *ctx;
    // The pool is the client's, and so shared by every session thread:
    // the library hands tickets over on whichever thread reads them.
    std::mutex spare_lock;
    SSL_SESSION *spare[SPARE_SESSIONS] = {};
    int spares = 0;
};

// Takes a ticket the server sent into the pool, the oldest making room.
static int keep_session(SSL *ssl, SSL_SESSION *s) {
    auto *client =
        static_cast<tls_client *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ossl_client_index));
    if (client == nullptr) return 0;
    SSL_SESSION *oldest = nullptr;
    {
        std::lock_guard<std::mutex> hold(client->spare_lock);
        if (client->spares == SPARE_SESSIONS) {
            oldest = client->spare[0];
            std::memmove(client->spare, client->spare + 1,
                         sizeof client->spare[0] * (SPARE_SESSIONS - 1));
            client->spares--;
        }
        client->spare[client->spares++] = s;
    }
    if (oldest != nullptr) SSL_SESSION_free(oldest);
    return 1; // the session is ours now
}

// The newest ticket not offered yet, or null.
static SSL_SESSION *take_spare(tls_client *client) {
    std::lock_guard<std::mutex> hold(client->spare_lock);
    return client->spares > 0 ? client->spare[--client->spares] : nullptr;
}

struct tls_session {
    SSL *ssl;
    sock_t fd;
    int was_nonblocking; // the socket's mode before, given back at the end
    char describe[96];
};

// Records a failure: what was being done, then the library's own words for
// the oldest error in this thread's queue, which is emptied.
static void record_ssl(tls_status &st, tls_fail kind, const char *what) {
    unsigned long e = ERR_get_error();
    char lib[256] = "";
    if (e != 0) ERR_error_string_n(e, lib, sizeof lib);
    tls_record(st, kind, what, lib);
    ERR_clear_error();
}

// A call begins with nothing failed and the library's queue empty, so
// what it records is its own.
static void begin(tls_status &st) {
    tls_clear(st);
    ERR_clear_error();
}

void tls_record_sock_error(tls_status &st, const char *what) {
    char words[200];
    sock_error_text(words, sizeof words);
    tls_record(st, TLS_FAIL_NET, what, words);
}

int tls_client_open(tls_client **client, const char *ca_file, tls_status &st) {
    *client = nullptr;
    tls_clear(st);
    std::call_once(ossl_once, load_openssl);
    if (!ossl_loaded) {
        tls_record(st, TLS_FAIL_NET, ossl_why);
        return -1;
    }
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        record_ssl(st, TLS_FAIL_NET, "cannot set up TLS");
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The library's groups, P-256 first: a TLS 1.3 hello carries a key
    // share for the first group only, and a server that takes none of the
    // shares offered (vsftpd takes P-256 alone) asks for another hello, a
    // round trip more on every connection, control and data. Servers that
    // take both take the first share offered.
    if (SSL_CTX_set1_groups_list(ctx, "P-256:X25519:X448:P-521:P-384:ffdhe2048:ffdhe3072:"
                                      "ffdhe4096:ffdhe6144:ffdhe8192") != 1)
        ERR_clear_error(); // a library without one of them keeps its own order
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Data connections offer a session of the control connection again.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
    int ok;
    if (ca_file == nullptr || *ca_file == '\0') {
        ok = SSL_CTX_set_default_verify_paths(ctx);
    } else {
        ok = SSL_CTX_load_verify_locations(ctx, ca_file, nullptr);
        // A certificate given by the user is trusted as it stands, also
        // when it is the server's own and not a root.
        if (ok) X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    }
    if (!ok) {
        ERR_clear_error(); // the file's name says it; the library's words add nothing
        tls_record_no_trust(st, ca_file);
        SSL_CTX_free(ctx);
        return -1;
    }
    *client = new tls_client{};
    (*client)->ctx = ctx;
    SSL_CTX_set_ex_data(ctx, ossl_client_index, *client);
    return 0;
}

void tls_client_free(tls_client *client) {
    if (client == nullptr) return;
    for (int i = 0; i < client->spares; i++)
        SSL_SESSION_free(client->spare[i]);
    SSL_CTX_free(client->ctx);
    delete client;
}

// Waits for what the library asked for: 1 when it may go on, 0 at the
// deadline, -1 on an error of the socket (both recorded).
static int wait_io(tls_session *c, int ssl_error, deadline until, const char *what,
                   tls_status &st) {
    return tls_wait(c->fd, ssl_error == SSL_ERROR_WANT_WRITE, until, what, st);
}

// Turns a failed library call into a recorded failure; SSL_ERROR_SYSCALL
// carries the socket's error, and a connection closed under us nothing at all.
static void record_io_error(tls_session *c, int ret, const char *what, tls_status &st) {
    int e = SSL_get_error(c->ssl, ret);
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno != 0)
            tls_record_sock_error(st, what);
        else
            tls_record(st, TLS_FAIL_NET, what, "connection closed");
        return;
    }
    record_ssl(st, TLS_FAIL_NET, what);
}

static void free_conn(tls_session *c) {
    SSL_free(c->ssl);
    if (c->was_nonblocking != 1) sock_set_nonblocking(c->fd, false);
    delete c;
}

int tls_handshake(tls_client *client, sock_t sock, const char *host, tls_session *resume,
                  int timeout_ms, tls_session **conn, tls_status &st) {
    begin(st);
    *conn = nullptr;
    deadline until = deadline_in(timeout_ms);
    int was = sock_set_nonblocking(sock, true);
    if (was == -1) {
        tls_record(st, TLS_FAIL_NET, "TLS handshake: bad socket");
        return -1;
    }
    tls_session *c = new tls_session{SSL_new(client->ctx), sock, was, {}};
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, sock) != 1) {
        record_ssl(st, TLS_FAIL_NET, "TLS handshake: cannot set up");
        free_conn(c);
        return -1;
    }
    // Each record that went counts at once, and a send cut short by its
    // bound is taken up again from a buffer of the same bytes elsewhere.
    SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    X509_VERIFY_PARAM *param = SSL_get0_param(c->ssl);
    // An address, of either family, is checked against the certificate's
    // IP entries, a name against its DNS names.
    net_addr literal;
    int named;
    if (addr_from_text(host, &literal) == 0) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named =
            X509_VERIFY_PARAM_set1_host(param, host, 0) && SSL_set_tlsext_host_name(c->ssl, host);
    }
    if (!named) {
        record_ssl(st, TLS_FAIL_VERIFY,
                   "TLS handshake: cannot check the certificate for this host");
        free_conn(c);
        return -1;
    }
    if (resume != nullptr) {
        // The newest session not offered yet; else the one the resumed
        // connection has (TLS 1.2 session ids may be offered again).
        SSL_SESSION *s = take_spare(client);
        if (s == nullptr) s = SSL_get1_session(resume->ssl);
        if (s != nullptr) {
            SSL_set_session(c->ssl, s);
            SSL_SESSION_free(s);
        }
    }
    for (;;) {
        errno = 0;
        int r = SSL_connect(c->ssl);
        if (r == 1) break;
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (wait_io(c, e, until, "TLS handshake", st) != 1) {
                free_conn(c);
                return -1;
            }
            continue;
        }
        long v = SSL_get_verify_result(c->ssl);
        if (v != X509_V_OK) {
            ERR_clear_error();
            tls_record_untrusted(st, host, X509_verify_cert_error_string(v));
        } else {
            record_io_error(c, r, "TLS handshake", st);
        }
        free_conn(c);
        return -1;
    }
    std::snprintf(c->describe, sizeof c->describe, "%s %s", SSL_get_version(c->ssl),
                  SSL_get_cipher_name(c->ssl));
    *conn = c;
    return 0;
}

long tls_send_some_until(tls_session *c, const char *buf, size_t len, deadline until,
                         tls_status &st) {
    begin(st);
    size_t done = 0;
    while (done < len) {
        size_t n = 0;
        errno = 0;
        int r = SSL_write_ex(c->ssl, buf + done, len - done, &n);
        if (r == 1) {
            done += n;
            continue;
        }
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int w = wait_io(c, e, until, "TLS send", st);
            if (w == 1) continue;
            // Out of time: what went counts, and a record half written is
            // finished by the next call.
            if (w == 0) {
                tls_clear(st);
                return static_cast<long>(done);
            }
            return -1;
        }
        record_io_error(c, r, "TLS send", st);
        return -1;
    }
    return static_cast<long>(len);
}

int tls_flush(tls_session *, deadline, tls_status &) {
    // A record the library reports as written is on the socket already;
    // one cut short is not counted, and the next send finishes it.
    return 1;
}

// The server closed the connection without a TLS close: for a reader this
// is the end all the same, as it is on a plain connection.
static bool is_plain_eof(tls_session *c, int r) {
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return true;
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return true;
    unsigned long err = ERR_peek_error();
    return e == SSL_ERROR_SSL && ERR_GET_LIB(err) == ERR_LIB_SSL &&
           ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

long tls_recv(tls_session *c, char *buf, size_t len, int timeout_ms, tls_status &st) {
    begin(st);
    deadline until = deadline_in(timeout_ms);
    for (;;) {
        size_t n = 0;
        errno = 0;
        int r = SSL_read_ex(c->ssl, buf, len, &n);
        if (r == 1) return static_cast<long>(n);
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (wait_io(c, e, until, "TLS receive", st) != 1) return -1;
            continue;
        }
        if (is_plain_eof(c, r)) {
            ERR_clear_error();
            return 0;
        }
        record_io_error(c, r, "TLS receive", st);
        return -1;
    }
}

bool tls_pending(tls_session *c) {
    return c != nullptr && SSL_pending(c->ssl) > 0;
}

bool tls_resumed(tls_session *c) {
    return c != nullptr && SSL_session_reused(c->ssl) == 1;
}

int tls_close(tls_session *c, int timeout_ms, tls_status &st) {
    begin(st);
    deadline until = deadline_in(timeout_ms);
    int result = -1;
    for (;;) {
        errno = 0;
        int r = SSL_shutdown(c->ssl);
        if (r >= 0) break; // our close is on its way
        int e = SSL_get_error(c->ssl, r);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
            wait_io(c, e, until, "TLS close", st) != 1) {
            if (st.kind == TLS_FAIL_NONE) record_io_error(c, r, "TLS close", st);
            free_conn(c);
            return -1;
        }
    }
    // The server's end of the transfer: its TLS close or the end of the
    // connection. Whatever it still sends before that is dropped.
    sock_shutdown_send(c->fd);
    char sink[4096];
    bool tls_closed = false;
    for (;;) {
        size_t n = 0;
        errno = 0;
        int r = SSL_read_ex(c->ssl, sink, sizeof sink, &n);
        if (r == 1 && passed(until)) {
            tls_record(st, TLS_FAIL_NET, "TLS close", "the server went on sending");
            break;
        }
        if (r == 1) continue;
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (wait_io(c, e, until, "TLS close", st) != 1) break;
            continue;
        }
        if (is_plain_eof(c, r)) {
            ERR_clear_error();
            tls_closed = e == SSL_ERROR_ZERO_RETURN;
            result = 0;
        } else {
            record_io_error(c, r, "TLS close", st);
        }
        break;
    }
    // A server that gives up on a transfer may send its TLS close too, and
    // then drop what it did not read: the connection's own end tells.
    if (tls_closed) result = tls_await_end(c->fd, until, st);
    free_conn(c);
    return result;
}

void tls_drop(tls_session *c) {
    if (c == nullptr) return;
    // No close alert: a session that ends this way must not be resumed.
    SSL_set_quiet_shutdown(c->ssl, 1);
    free_conn(c);
}

int tls_peer_info(tls_session *c, char *subject, size_t subject_room, char *sha256,
                  size_t sha256_room, tls_status &st) {
    begin(st);
    if (subject_room) subject[0] = '\0';
    if (sha256_room) sha256[0] = '\0';
    X509 *cert = SSL_get1_peer_certificate(c->ssl);
    if (cert == nullptr) {
        tls_record(st, TLS_FAIL_VERIFY, "the server sent no certificate");
        return -1;
    }
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem != nullptr &&
        X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0 &&
        subject_room > 0) {
        int n = BIO_read(mem, subject, static_cast<int>(subject_room - 1));
        subject[n > 0 ? n : 0] = '\0';
    }
    BIO_free(mem);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    int ok = X509_digest(cert, EVP_sha256(), md, &mdlen);
    X509_free(cert);
    if (!ok) {
        record_ssl(st, TLS_FAIL_NET, "cannot take the certificate's fingerprint");
        return -1;
    }
    if (tls_fingerprint_text(md, mdlen, sha256, sha256_room) == -1) {
        tls_record(st, TLS_FAIL_NET, "no room for the certificate's fingerprint");
        return -1;
    }
    return 0;
}

const char *tls_describe(tls_session *c) {
    return c->describe;
}

} // namespace dorv

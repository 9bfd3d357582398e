// TLS through the system's own Schannel (SSPI), so dorv.exe ships no TLS
// library. Schannel only turns bytes into records and back; reading and
// writing the socket is done here, non-blocking, with the platform's wait
// for the socket and the time left of the call's bound. Each call's
// outcome goes into the caller's tls_status; nothing of one connection's
// failure is kept here. The server's certificate is checked here as well, not by Schannel:
// the chain against the system's store or the PEM certificates of -c, the
// host name or IPv4 literal against the certificate's names. Sessions are
// resumed by Schannel's own cache, keyed by the credentials and the target
// name, so data connections use the control connection's credentials.
#define SECURITY_WIN32
#include "platform/tls.h"

#include "platform/tls_common.h"
#include "text/text.h"

#include <winsock2.h>

#include <windows.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace dorv {

struct tls_client {
    CredHandle cred;
    HCERTSTORE trust; // the certificates of -c; null for the system's store
};

// Room for one whole record as it arrives (16 KiB of data plus the
// protocol's overhead), with some left for the start of the next one.
constexpr size_t TLS_IN_ROOM = 2 * (16384 + 2048);
constexpr size_t TLS_OUT_ROOM = 16384 + 2048;

struct tls_session {
    tls_client *client;
    CtxtHandle ctx;
    bool has_ctx;
    sock_t sock;
    SecPkgContext_StreamSizes sizes;
    char target[256];
    char in[TLS_IN_ROOM]; // received, not yet decrypted
    size_t in_len;
    char plain[TLS_IN_ROOM]; // decrypted, not yet handed out
    size_t plain_off, plain_len;
    bool peer_closed;
    char out[TLS_OUT_ROOM];  // the record being sent
    size_t out_off, out_len; // what of it went, and its length
    char describe[96];
};

// Records a failure with the system's words for code and the code itself,
// which names a Schannel status the words often do not.
static void record_code(tls_status &st, tls_fail kind, const char *what, long code) {
    char sys[200] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, sys, sizeof sys, nullptr);
    while (n > 0 && (sys[n - 1] == '\n' || sys[n - 1] == '\r' || sys[n - 1] == ' '))
        sys[--n] = '\0';
    char words[240];
    std::snprintf(words, sizeof words, "%s%s(0x%08lX)", sys, n ? " " : "",
                  static_cast<unsigned long>(code));
    tls_record(st, kind, what, words);
}

void tls_record_sock_error(tls_status &st, const char *what) {
    record_code(st, TLS_FAIL_NET, what, WSAGetLastError());
}

// --- trust -------------------------------------------------------------------

// Adds every PEM certificate of the file to store; the count added, or -1
// when the file cannot be read.
static int load_pem_file(HCERTSTORE store, const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    // A trust file is a few certificates, never a megabyte.
    constexpr size_t TEXT_ROOM = 1 << 20;
    constexpr DWORD DER_ROOM = 1 << 16;
    std::unique_ptr<char[]> text(new char[TEXT_ROOM]);
    std::unique_ptr<BYTE[]> der(new BYTE[DER_ROOM]);
    size_t len = std::fread(text.get(), 1, TEXT_ROOM - 1, f);
    bool too_long = !std::feof(f);
    std::fclose(f);
    if (too_long) return -1;
    text[len] = '\0';
    static const char begin[] = "-----BEGIN CERTIFICATE-----";
    static const char end[] = "-----END CERTIFICATE-----";
    int added = 0;
    for (char *p = std::strstr(text.get(), begin); p != nullptr; p = std::strstr(p, begin)) {
        char *e = std::strstr(p, end);
        if (e == nullptr) break;
        e += sizeof end - 1;
        DWORD der_len = DER_ROOM;
        if (CryptStringToBinaryA(p, static_cast<DWORD>(e - p), CRYPT_STRING_BASE64HEADER, der.get(),
                                 &der_len, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.get(), der_len,
                                             CERT_STORE_ADD_ALWAYS, nullptr))
            added++;
        p = e;
    }
    return added;
}

int tls_client_open(tls_client **client, const char *ca_file, tls_status &st) {
    tls_clear(st);
    *client = nullptr;
    HCERTSTORE trust = nullptr;
    if (ca_file != nullptr && *ca_file != '\0') {
        trust = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        if (trust == nullptr || load_pem_file(trust, ca_file) < 1) {
            tls_record_no_trust(st, ca_file);
            if (trust) CertCloseStore(trust, 0);
            return -1;
        }
    }
    SCHANNEL_CRED sc;
    std::memset(&sc, 0, sizeof sc);
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    tls_client *c = new tls_client{};
    c->trust = trust;
    TimeStamp expiry;
    SECURITY_STATUS r =
        AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                  nullptr, &sc, nullptr, nullptr, &c->cred, &expiry);
    if (r != SEC_E_OK) {
        record_code(st, TLS_FAIL_NET, "cannot set up TLS", r);
        if (trust) CertCloseStore(trust, 0);
        delete c;
        return -1;
    }
    *client = c;
    return 0;
}

void tls_client_free(tls_client *client) {
    if (client == nullptr) return;
    FreeCredentialsHandle(&client->cred);
    if (client->trust) CertCloseStore(client->trust, 0);
    delete client;
}

// --- socket I/O within a deadline ------------------------------------------

// Sends all len bytes of buf: 0, or -1 on an error or at the deadline (recorded).
static int send_all(sock_t s, const char *buf, size_t len, deadline until, const char *what,
                    tls_status &st) {
    while (len > 0) {
        long n = sock_send(s, buf, len);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && sock_would_block()) {
            if (tls_wait(s, true, until, what, st) != 1) return -1;
            continue;
        }
        tls_record_sock_error(st, what);
        return -1;
    }
    return 0;
}

// Appends what the socket has to c->in: the count, 0 at the end of the
// connection, -1 on an error or the deadline (recorded).
static long fill_in(tls_session *c, deadline until, const char *what, tls_status &st) {
    if (c->in_len == sizeof c->in) {
        tls_record(st, TLS_FAIL_NET, "TLS record too long");
        return -1;
    }
    for (;;) {
        long n = sock_recv(c->sock, c->in + c->in_len, sizeof c->in - c->in_len);
        if (n >= 0) {
            c->in_len += static_cast<size_t>(n);
            if (n == 0) tls_record(st, TLS_FAIL_NET, "connection closed by the server");
            return n;
        }
        if (!sock_would_block()) {
            tls_record_sock_error(st, what);
            return -1;
        }
        if (tls_wait(c->sock, false, until, what, st) != 1) return -1;
    }
}

static void keep_extra(tls_session *c, const SecBuffer *extra) {
    if (extra != nullptr && extra->BufferType == SECBUFFER_EXTRA && extra->cbBuffer > 0) {
        std::memmove(c->in, c->in + c->in_len - extra->cbBuffer, extra->cbBuffer);
        c->in_len = extra->cbBuffer;
    } else {
        c->in_len = 0;
    }
}

static void free_conn(tls_session *c) {
    if (c->has_ctx) DeleteSecurityContext(&c->ctx);
    sock_set_nonblocking(c->sock, false);
    delete c;
}

// --- certificate check ---------------------------------------------------------

// A certificate's DNS name against the host: equal without regard to case,
// or a "*." name standing for exactly one leftmost label.
static bool dns_matches(const char *pattern, const char *host) {
    if (pattern[0] == '*' && pattern[1] == '.') {
        const char *dot = std::strchr(host, '.');
        return dot != nullptr && dot != host && lstrcmpiA(pattern + 1, dot) == 0;
    }
    return lstrcmpiA(pattern, host) == 0;
}

static bool name_matches(PCCERT_CONTEXT cert, const char *host) {
    unsigned char ip[4];
    bool is_ip = parse_dotted_quad(host, ip) == 0;
    bool had_dns = false;
    bool found = false;
    PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (ext != nullptr &&
        CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        for (DWORD i = 0; i < names->cAltEntry && !found; i++) {
            const CERT_ALT_NAME_ENTRY &e = names->rgAltEntry[i];
            if (is_ip && e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                found = e.IPAddress.cbData == 4 && std::memcmp(e.IPAddress.pbData, ip, 4) == 0;
            } else if (!is_ip && e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
                had_dns = true;
                char dns[256];
                if (WideCharToMultiByte(CP_UTF8, 0, e.pwszDNSName, -1, dns, sizeof dns, nullptr,
                                        nullptr) > 0)
                    found = dns_matches(dns, host);
            }
        }
        LocalFree(names);
    }
    // A certificate without DNS names is named by its common name, as the
    // other platforms' check does; an address is only ever an IP entry.
    if (!found && !is_ip && !had_dns) {
        char cn[256];
        if (CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_COMMON_NAME),
                               cn, sizeof cn) > 1)
            found = dns_matches(cn, host);
    }
    return found;
}

static bool in_store(HCERTSTORE store, PCCERT_CONTEXT cert) {
    PCCERT_CONTEXT f =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (f == nullptr) return false;
    CertFreeCertificateContext(f);
    return true;
}

static const char *chain_problem(DWORD status) {
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
    if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT)
        return "self-signed or unknown certificate authority";
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get issuer certificate";
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "certificate not valid for a server";
    return "certificate chain not valid";
}

// 0 when the server's certificate is trusted for host; -1 with the reason.
static int check_peer(tls_session *c, const char *host, tls_status &st) {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS r = QueryContextAttributesA(&c->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (r != SEC_E_OK || cert == nullptr) {
        record_code(st, TLS_FAIL_VERIFY, "the server sent no certificate", r);
        return -1;
    }
    HCERTSTORE extra = cert->hCertStore;
    HCERTSTORE both = nullptr;
    if (c->client->trust != nullptr) {
        both = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (both != nullptr) {
            CertAddStoreToCollection(both, cert->hCertStore, 0, 0);
            CertAddStoreToCollection(both, c->client->trust, 0, 0);
            extra = both;
        }
    }
    CERT_CHAIN_PARA para;
    std::memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const char *problem = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain)) {
        problem = "cannot build the certificate chain";
    } else {
        DWORD status = chain->TrustStatus.dwErrorStatus;
        // Revocation lists are not fetched; that they are unknown is no fault.
        status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                      CERT_TRUST_IS_OFFLINE_REVOCATION);
        if (c->client->trust != nullptr) {
            // Trusted: a certificate of the file is in the chain, whether
            // a root or the server's own.
            bool anchored = false;
            const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
            for (DWORD i = 0; i < simple->cElement && !anchored; i++)
                anchored = in_store(c->client->trust, simple->rgpElement[i]->pCertContext);
            if (anchored)
                status &=
                    ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN);
            else if (status == 0)
                status = CERT_TRUST_IS_UNTRUSTED_ROOT;
        }
        if (status != 0) problem = chain_problem(status);
        CertFreeCertificateChain(chain);
    }
    unsigned char ip[4];
    if (problem == nullptr && !name_matches(cert, host))
        problem = parse_dotted_quad(host, ip) == 0 ? "IP address mismatch" : "hostname mismatch";
    CertFreeCertificateContext(cert);
    if (both) CertCloseStore(both, 0);
    if (problem != nullptr) {
        tls_record_untrusted(st, host, problem);
        return -1;
    }
    return 0;
}

// --- handshake -----------------------------------------------------------------

static const DWORD isc_flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                               ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                               ISC_REQ_MANUAL_CRED_VALIDATION;

// One step of the handshake with what c->in holds; sends Schannel's token.
static SECURITY_STATUS handshake_step(tls_session *c, bool first, deadline until, tls_status &st) {
    SecBuffer inb[2] = {{static_cast<unsigned long>(c->in_len), SECBUFFER_TOKEN, c->in},
                        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc indesc{SECBUFFER_VERSION, 2, inb};
    SecBuffer outb[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outdesc{SECBUFFER_VERSION, 1, outb};
    unsigned long attrs = 0;
    SECURITY_STATUS r = InitializeSecurityContextA(
        &c->client->cred, first ? nullptr : &c->ctx, c->target, isc_flags, 0, 0,
        first ? nullptr : &indesc, 0, first ? &c->ctx : nullptr, &outdesc, &attrs, nullptr);
    if (first && (r == SEC_I_CONTINUE_NEEDED || r == SEC_E_OK)) c->has_ctx = true;
    if (outb[0].pvBuffer != nullptr) {
        int sent = outb[0].cbBuffer == 0 ? 0
                                         : send_all(c->sock, static_cast<char *>(outb[0].pvBuffer),
                                                    outb[0].cbBuffer, until, "TLS handshake", st);
        FreeContextBuffer(outb[0].pvBuffer);
        if (sent == -1) return SEC_E_INTERNAL_ERROR;
    }
    if (!first && r != SEC_E_INCOMPLETE_MESSAGE) keep_extra(c, &inb[1]);
    return r;
}

int tls_handshake(tls_client *client, sock_t sock, const char *host, tls_session *resume,
                  int timeout_ms, tls_session **conn, tls_status &st) {
    tls_clear(st);
    *conn = nullptr;
    (void)resume; // Schannel's session cache resumes by credentials and name
    deadline until = deadline_in(timeout_ms);
    tls_session *c = new tls_session{};
    c->client = client;
    c->sock = sock;
    std::snprintf(c->target, sizeof c->target, "%s", host);
    if (sock_set_nonblocking(sock, true) == -1) {
        tls_record_sock_error(st, "TLS handshake: bad socket");
        delete c;
        return -1;
    }
    SECURITY_STATUS r = handshake_step(c, true, until, st);
    while (r == SEC_I_CONTINUE_NEEDED || r == SEC_E_INCOMPLETE_MESSAGE ||
           r == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (st.kind != TLS_FAIL_NONE) break; // the token could not be sent
        if (r == SEC_E_INCOMPLETE_MESSAGE || c->in_len == 0) {
            if (fill_in(c, until, "TLS handshake", st) <= 0) {
                free_conn(c);
                return -1;
            }
        }
        r = handshake_step(c, false, until, st);
    }
    if (r != SEC_E_OK || st.kind != TLS_FAIL_NONE) {
        if (st.kind == TLS_FAIL_NONE) record_code(st, TLS_FAIL_NET, "TLS handshake", r);
        free_conn(c);
        return -1;
    }
    if (check_peer(c, host, st) == -1 ||
        QueryContextAttributesA(&c->ctx, SECPKG_ATTR_STREAM_SIZES, &c->sizes) != SEC_E_OK) {
        if (st.kind == TLS_FAIL_NONE) tls_record(st, TLS_FAIL_NET, "TLS handshake: no sizes");
        free_conn(c);
        return -1;
    }
    SecPkgContext_ConnectionInfo info;
    const char *version = "TLS";
    if (QueryContextAttributesA(&c->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
        if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) version = "TLSv1.2";
        if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) version = "TLSv1.3";
        const char *cipher = info.aiCipher == CALG_AES_256   ? "AES-256"
                             : info.aiCipher == CALG_AES_128 ? "AES-128"
                                                             : "cipher";
        std::snprintf(c->describe, sizeof c->describe, "%s %s (0x%lx)", version, cipher,
                      static_cast<unsigned long>(info.aiCipher));
    }
    *conn = c;
    return 0;
}

// --- records -------------------------------------------------------------------

// Sends what is left of the record in c->out: 1 when all of it went, 0 at
// the deadline, -1 on an error (both recorded).
int tls_flush(tls_session *c, deadline until, tls_status &st) {
    while (c->out_off < c->out_len) {
        long n = sock_send(c->sock, c->out + c->out_off, c->out_len - c->out_off);
        if (n > 0) {
            c->out_off += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && sock_would_block()) {
            int w = tls_wait(c->sock, true, until, "TLS send", st);
            if (w != 1) return w;
            continue;
        }
        tls_record_sock_error(st, "TLS send");
        return -1;
    }
    return 1;
}

// A record's bytes count as sent once encrypted; the rest of a record cut
// short by the deadline goes first on the next call.
long tls_send_some_until(tls_session *c, const char *buf, size_t len, deadline until,
                         tls_status &st) {
    tls_clear(st);
    int f = tls_flush(c, until, st);
    if (f != 1) {
        if (f == 0) tls_clear(st);
        return f == 0 ? 0 : -1;
    }
    size_t room = c->sizes.cbMaximumMessage;
    if (c->sizes.cbHeader + room + c->sizes.cbTrailer > sizeof c->out)
        room = sizeof c->out - c->sizes.cbHeader - c->sizes.cbTrailer;
    size_t done = 0;
    while (done < len) {
        size_t n = len - done < room ? len - done : room;
        char *p = c->out;
        std::memcpy(p + c->sizes.cbHeader, buf + done, n);
        SecBuffer b[4] = {{c->sizes.cbHeader, SECBUFFER_STREAM_HEADER, p},
                          {static_cast<unsigned long>(n), SECBUFFER_DATA, p + c->sizes.cbHeader},
                          {c->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, p + c->sizes.cbHeader + n},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS r = EncryptMessage(&c->ctx, 0, &desc, 0);
        if (r != SEC_E_OK) {
            record_code(st, TLS_FAIL_NET, "TLS send", r);
            return -1;
        }
        c->out_off = 0;
        c->out_len = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
        done += n;
        f = tls_flush(c, until, st);
        if (f == -1) return -1;
        if (f == 0) {
            tls_clear(st);
            break;
        }
    }
    return static_cast<long>(done);
}

// Decrypts what c->in holds into c->plain: 1 with bytes ready, 0 when more
// must be received first, 2 at the server's TLS close, -1 on an error.
static int decrypt_some(tls_session *c, deadline until, tls_status &st) {
    if (c->in_len == 0) return 0;
    SecBuffer b[4] = {{static_cast<unsigned long>(c->in_len), SECBUFFER_DATA, c->in},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS r = DecryptMessage(&c->ctx, &desc, 0, nullptr);
    if (r == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (r == SEC_I_CONTEXT_EXPIRED) {
        c->peer_closed = true;
        c->in_len = 0;
        return 2;
    }
    if (r != SEC_E_OK && r != SEC_I_RENEGOTIATE) {
        record_code(st, TLS_FAIL_NET, "TLS receive", r);
        return -1;
    }
    const SecBuffer *data = nullptr;
    const SecBuffer *extra = nullptr;
    for (auto &x : b) {
        if (x.BufferType == SECBUFFER_DATA && data == nullptr) data = &x;
        if (x.BufferType == SECBUFFER_EXTRA && extra == nullptr) extra = &x;
    }
    // The decrypted bytes lie inside c->in, which keep_extra reuses.
    c->plain_off = 0;
    c->plain_len = data ? data->cbBuffer : 0;
    if (c->plain_len) std::memcpy(c->plain, data->pvBuffer, c->plain_len);
    keep_extra(c, extra);
    if (r == SEC_I_RENEGOTIATE) {
        // A message after the handshake (a new session ticket): Schannel
        // takes it through the handshake call with what follows it.
        SECURITY_STATUS h = handshake_step(c, false, until, st);
        if (h != SEC_E_OK && h != SEC_I_CONTINUE_NEEDED && h != SEC_E_INCOMPLETE_MESSAGE) {
            if (st.kind == TLS_FAIL_NONE) record_code(st, TLS_FAIL_NET, "TLS receive", h);
            return -1;
        }
    }
    return c->plain_len > 0 ? 1 : (c->in_len > 0 ? 3 : 0);
}

// tls_recv with its bound as a deadline.
static long recv_until(tls_session *c, char *buf, size_t len, deadline until, tls_status &st) {
    tls_clear(st);
    while (c->plain_off == c->plain_len) {
        if (c->peer_closed) return 0;
        int d = decrypt_some(c, until, st);
        if (d == -1) return -1;
        if (d == 2) return 0;
        if (d == 1 || d == 3) continue;
        long n = fill_in(c, until, "TLS receive", st);
        if (n == 0) {
            tls_clear(st);
            return 0; // closed without a TLS close: the end all the same
        }
        if (n < 0) return -1;
    }
    size_t n = c->plain_len - c->plain_off;
    if (n > len) n = len;
    std::memcpy(buf, c->plain + c->plain_off, n);
    c->plain_off += n;
    return static_cast<long>(n);
}

long tls_recv(tls_session *c, char *buf, size_t len, int timeout_ms, tls_status &st) {
    return recv_until(c, buf, len, deadline_in(timeout_ms), st);
}

bool tls_pending(tls_session *c) {
    return c != nullptr && (c->plain_off < c->plain_len || c->in_len > 0);
}

bool tls_resumed(tls_session *c) {
    SecPkgContext_SessionInfo info;
    if (c == nullptr ||
        QueryContextAttributesA(&c->ctx, SECPKG_ATTR_SESSION_INFO, &info) != SEC_E_OK)
        return false;
    return (info.dwFlags & SSL_SESSION_RECONNECT) != 0;
}

int tls_close(tls_session *c, int timeout_ms, tls_status &st) {
    tls_clear(st);
    deadline until = deadline_in(timeout_ms);
    // The rest of a record cut short goes before the close.
    if (tls_flush(c, until, st) != 1) {
        free_conn(c);
        return -1;
    }
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer tb{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc td{SECBUFFER_VERSION, 1, &tb};
    int result = -1;
    if (ApplyControlToken(&c->ctx, &td) == SEC_E_OK) {
        SecBuffer outb[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outdesc{SECBUFFER_VERSION, 1, outb};
        unsigned long attrs = 0;
        SECURITY_STATUS r =
            InitializeSecurityContextA(&c->client->cred, &c->ctx, c->target, isc_flags, 0, 0,
                                       nullptr, 0, nullptr, &outdesc, &attrs, nullptr);
        int sent = -1;
        if ((r == SEC_E_OK || r == SEC_I_CONTEXT_EXPIRED) && outb[0].pvBuffer != nullptr)
            sent = send_all(c->sock, static_cast<char *>(outb[0].pvBuffer), outb[0].cbBuffer, until,
                            "TLS close", st);
        else
            record_code(st, TLS_FAIL_NET, "TLS close", r);
        if (outb[0].pvBuffer != nullptr) FreeContextBuffer(outb[0].pvBuffer);
        if (sent == 0) {
            sock_shutdown_send(c->sock);
            char sink[4096];
            long n;
            do {
                n = recv_until(c, sink, sizeof sink, until, st);
            } while (n > 0 && !passed(until));
            if (n > 0) tls_record(st, TLS_FAIL_NET, "TLS close", "the server went on sending");
            result = n == 0 ? 0 : -1;
            // After the server's TLS close, the connection's own end tells
            // whether it read everything (an orderly end) or dropped the
            // rest (a reset): a server giving up sends its TLS close too.
            if (result == 0 && c->peer_closed) result = tls_await_end(c->sock, until, st);
        }
    } else {
        tls_record(st, TLS_FAIL_NET, "TLS close");
    }
    free_conn(c);
    return result;
}

void tls_drop(tls_session *c) {
    if (c != nullptr) free_conn(c);
}

int tls_peer_info(tls_session *c, char *subject, size_t subject_room, char *sha256,
                  size_t sha256_room, tls_status &st) {
    tls_clear(st);
    if (subject_room) subject[0] = '\0';
    if (sha256_room) sha256[0] = '\0';
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(&c->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        cert == nullptr) {
        tls_record(st, TLS_FAIL_VERIFY, "the server sent no certificate");
        return -1;
    }
    if (subject_room > 0)
        CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                       CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, subject,
                       static_cast<DWORD>(subject_room));
    BYTE md[32];
    DWORD mdlen = sizeof md;
    BOOL ok = CryptHashCertificate2(L"SHA256", 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded,
                                    md, &mdlen);
    CertFreeCertificateContext(cert);
    if (!ok) {
        tls_record(st, TLS_FAIL_NET, "cannot take the certificate's fingerprint");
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

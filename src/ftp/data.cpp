#include "console/console.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "net/rate.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdio>
#include <cstring>

namespace dorv {

// A permanent refusal of STOR (553: the name cannot be made, 550: not a
// regular file, no permission) is the file's, not the data connection's:
// the other way would be refused the same, and so would every attempt.
static char stor_refused_for_good(char c) {
    if (c == '5') {
        ftpinfo.file.file_refused = 1;
        conn_close(ftpinfo.data_sock);
        close_socket(&ftpinfo.listen_sock);
    }
    return c;
}

// Writes STOR, with the restart marker immediately before it: a server may
// drop the marker on any command between the two (RFC 959 asks for REST to
// be followed by its STOR at once), and a refused STOR may have spent it,
// so each way sends its own. STOR goes whatever the marker's reply says,
// so both go in one write.
static void queue_stor() {
    if (ftpinfo.attempt.send_rest) {
        std::snprintf(ftpinfo.numbuf, sizeof ftpinfo.numbuf, "%lld",
                      static_cast<long long>(ftpinfo.restart_at));
        queue_cmd("REST", ftpinfo.numbuf);
    }
    queue_cmd("STOR", store_name());
    send_queued();
}

// The most of a file sent on a passive data connection before the server
// has answered STOR: about what a new connection's first window carries.
constexpr int64_t AHEAD_OF_REPLY = 64 * 1024;

// The first bytes of the file, from where the marker's reply left the
// transfer, and when that was all of it also the end of the data, go as
// soon as the passive connection is up: a server that answers STOR only
// once it has taken the connection (vsftpd) would otherwise cost the
// transfer a round trip. The bytes are those the transfer sends anyway,
// on the connection the server waits for; until it reads them they wait
// in its buffer, and a refused STOR has the connection dropped unread.
// Only what goes without waiting is sent; the rest follows the reply as
// before. Not over TLS (the server starts it after its reply) nor under
// a rate limit (whose turns belong to the transfer loop).
// Only to a server seen to take the connection after STOR (150): one that
// takes it at once (125, pyftpdlib) and finds bytes on it before it has
// read STOR takes them for a broken connection and drops it unanswered,
// and STOR then waits for a connection that never comes. Its STOR can
// come after the bytes wherever the two connections go different ways (a
// relay in between, a lost segment sent again), and it answers 150 where
// the connection came after STOR: the session's first file waits for the
// reply, and one 125 in any session stops the bytes ahead for the run.
static void send_ahead_of_reply() {
    ftpinfo.attempt.sent_ahead = 0;
    connection &c = ftpinfo.data_sock;
    if (ftpinfo.attempt.data_file == -1 || ftpinfo.run->tls || !conn_open(c) ||
        rate_piece() != INT64_MAX || !ftpinfo.session.stor_took_after || stor_took_before_seen())
        return;
    int64_t sent = 0, n = 0;
    while (sent < AHEAD_OF_REPLY) {
        n = conn_send_file(c, ftpinfo.attempt.data_file, ftpinfo.restart_at + sent,
                           AHEAD_OF_REPLY - sent, 0);
        if (n <= 0) break;
        sent += n;
    }
    ftpinfo.attempt.sent_ahead = sent;
    // At the file's end now: the server may finish at once.
    if (n == SEND_FILE_END) tcp_end_send(c);
}

// The replies to what queue_stor wrote; the class of STOR's. A refused
// marker sends the file from byte 0, which is where a server without a
// marker writes. ahead: the data connection is up, and the file's first
// bytes may go before STOR's reply.
static char stor_replies_then(bool ahead) {
    if (ftpinfo.attempt.send_rest && ftp_rest(ftpinfo.restart_at) != '3') {
        dbg_print("Server doesn't support resume. Restarting at 0\n");
        ftpinfo.restart_at = 0;
        ftpinfo.attempt.send_rest = 0;
    }
    if (ahead) send_ahead_of_reply();
    char c = stor_refused_for_good(exchange("STOR", store_name()));
    if (std::strncmp(ftpinfo.replybuf, "150", 3) == 0) ftpinfo.session.stor_took_after = 1;
    if (std::strncmp(ftpinfo.replybuf, "125", 3) == 0) note_stor_took_before();
    // Whatever went ahead went on a way that failed: another starts afresh.
    if (c != '1') ftpinfo.attempt.sent_ahead = 0;
    return c;
}

static char stor_replies() {
    return stor_replies_then(false);
}

// After the passive connection is up.
static char stor_replies_connected() {
    return stor_replies_then(true);
}

// REST and STOR in one write, and their replies.
static char send_stor() {
    queue_stor();
    return stor_replies();
}

// A 5xx to MLSD or RETR refuses the transfer itself (a directory not there
// yet, a copy we may not read): the other data way would be refused the same.
static char listing_reply(char c) {
    if (c == '5') ftpinfo.attempt.listing_refused = 1;
    return c;
}

// The listing command list_verb asks for, and its argument: list_path
// (the current directory when empty) for MLSD and LIST_PATH; the other
// LISTs list the current one.
static const char *listing_name() {
    return ftpinfo.attempt.list_verb == LIST_MLSD ? "MLSD" : "LIST";
}
static const char *listing_arg() {
    if (ftpinfo.attempt.list_verb == LIST_ALL) return "-a";
    if (ftpinfo.attempt.list_verb == LIST_PLAIN) return nullptr;
    // LIST_PATH and MLSD.
    return ftpinfo.attempt.list_path[0] != '\0' ? ftpinfo.attempt.list_path : nullptr;
}

// Asks for the listing.
static char send_mlsd() {
    return listing_reply(exchange(listing_name(), listing_arg()));
}

// REST with readback_at and RETR of the copy, in one write: the server
// sends the copy from the marker on.
static void queue_retr() {
    std::snprintf(ftpinfo.numbuf, sizeof ftpinfo.numbuf, "%lld",
                  static_cast<long long>(ftpinfo.attempt.readback_at));
    queue_cmd("REST", ftpinfo.numbuf);
    queue_cmd("RETR", store_name());
    send_queued();
}

// Their replies; the class of RETR's. A refused marker has the copy sent
// from its first byte, which shows nothing of its end: readback_at then
// says so (-1), and the bytes are not compared.
static char retr_replies() {
    if (ftp_rest(ftpinfo.attempt.readback_at) != '3') ftpinfo.attempt.readback_at = -1;
    return listing_reply(exchange("RETR", store_name()));
}

static char send_retr() {
    queue_retr();
    return retr_replies();
}

// Six numbers h1,h2,h3,h4,p1,p2 at text, each 0..255, blanks allowed
// around the commas; the port, or -1 when they are not there.
static int six_numbers(std::string_view text) {
    int v[6];
    size_t pos = 0;
    for (int k = 0; k < 6; k++) {
        if (k > 0) {
            while (pos < text.size() && text[pos] == ' ')
                pos++;
            if (pos >= text.size() || text[pos] != ',') return -1;
            pos++;
            while (pos < text.size() && text[pos] == ' ')
                pos++;
        }
        if (pos >= text.size() || !is_digit(text[pos])) return -1;
        size_t used = 0;
        v[k] = static_cast<int>(read_number(text.substr(pos), 10, 0, 1000, &used));
        if (v[k] > 255) return -1;
        pos += used;
    }
    return v[4] * 256 + v[5];
}

int parse_pasv_port(const char *reply) {
    // As RFC 1123 advises, the numbers are searched for rather than taken
    // from fixed places: a comma in the reply's text must not shift them.
    std::string_view text(reply);
    for (size_t i = 0; i < text.size(); i++) {
        if (!is_digit(text[i]) || (i > 0 && is_digit(text[i - 1]))) continue;
        int port = six_numbers(text.substr(i));
        if (port != -1) return port;
    }
    return -1;
}

int parse_epsv_port(const char *reply) {
    const char *open = std::strchr(reply, '(');
    if (open == nullptr) return -1;
    // RFC 2428: any printable delimiter, the same four times, the network
    // and address fields left empty.
    char d = open[1];
    if (d < 33 || d > 126 || is_digit(d) || open[2] != d || open[3] != d) return -1;
    std::string_view rest(open + 4);
    size_t used = 0;
    int64_t port = read_number(rest, 10, 0, 65536, &used);
    if (used == 0 || !is_digit(rest[0]) || used >= rest.size() || rest[used] != d) return -1;
    if (port < 1 || port > 65535) return -1;
    return static_cast<int>(port);
}

// The command that starts the transfer once the data way is set up, and
// what it writes ahead (null: nothing) before the data connection is made.
using data_request = char (*)();
using data_ahead = void (*)();

// Whatever address a reply names, the data goes to the server we logged
// in to: a reply must not steer our connection elsewhere.
static int passive_connect(int port, data_request request, data_ahead ahead = nullptr) {
    dbg_print("Remote server data port: %d\n", port);
    // STOR is on its way while the data connection is made: the server
    // waits for it at STOR, and the two waits become one.
    if (ahead) ahead();
    conn_attach(ftpinfo.data_sock,
                tcp_connect(ftpinfo.server_ip, port, ftpinfo.run->connect_timeout_ms));
    return request() == '1' ? 0 : -1;
}

static int pasv_way(data_request request, data_ahead ahead = nullptr) {
    if (exchange("PASV") != '2') return -1;
    int port = parse_pasv_port(ftpinfo.replybuf);
    if (port == -1) return -1;
    return passive_connect(port, request, ahead);
}

int ftp_pasv_stor() {
    return pasv_way(stor_replies_connected, queue_stor);
}

static int pasv_readback() {
    return pasv_way(retr_replies, queue_retr);
}

// A listing's passive way writes PASV and MLSD together: the server
// answers PASV, then waits for the connection the listing goes on, so the
// request need not wait for the port. A round trip less for every
// directory listed. Any reply missing (or a port that cannot be read,
// which would leave the server waiting) leaves the reply empty: the
// session cannot go on then.
static int pasv_listing() {
    // Replies come in order: what was held before is answered first.
    pass_over_queued();
    if (queue_cmd("PASV") == -1 || queue_cmd(listing_name(), listing_arg()) == -1) {
        clear_queued();
        std::memset(ftpinfo.replybuf, 0, sizeof ftpinfo.replybuf);
        return -1;
    }
    send_queued();
    if (next_reply() != '2') {
        // One at a time the listing was never asked; else its own refusal.
        drop_unwritten();
        if (reply_class() != '\0') pass_over_queued();
        return -1;
    }
    int port = parse_pasv_port(ftpinfo.replybuf);
    if (port == -1) {
        ftpinfo.replybuf[0] = '\0';
        return -1;
    }
    dbg_print("Remote server data port: %d\n", port);
    conn_attach(ftpinfo.data_sock,
                tcp_connect(ftpinfo.server_ip, port, ftpinfo.run->connect_timeout_ms));
    return listing_reply(next_reply()) == '1' ? 0 : -1;
}

// *refused: the server answered the command itself with a permanent no.
static int epsv_way(data_request request, bool *refused) {
    char c = exchange("EPSV");
    *refused = c == '5';
    if (c != '2') return -1;
    int port = parse_epsv_port(ftpinfo.replybuf);
    if (port == -1) return -1;
    return passive_connect(port, request);
}

// Waits, within the reply timeout, for the server's data connection; a
// connection from any other address is closed and the wait goes on.
static int accept_from_server() {
    net_addr server;
    addr_from_text(ftpinfo.server_ip, &server);
    deadline until = deadline_in(ftpinfo.run->reply_timeout_ms);
    for (;;) {
        // A failed accept is a failed way, like a connection that never came.
        net_addr peer;
        sock_t s;
        if (tcp_accept(ftpinfo.listen_sock, ms_left(until), &peer, &s) == -1) return -1;
        if (same_addr(peer, server)) {
            conn_attach(ftpinfo.data_sock, s);
            return 0;
        }
        close_socket(&s);
        // Strangers that keep connecting must not stretch the wait past
        // its deadline: a wait of 0 ms still finds the next one ready.
        if (passed(until)) return -1;
    }
}

// A listener of family (4 or 6) for the server to connect to, its port in
// *sport. A port that cannot be bound would fail every later attempt too:
// the run ends, its reason written by tcp_listen.
static int listen_for_server(int family, int *sport) {
    *sport = 0;
    close_socket(&ftpinfo.listen_sock);
    int r = tcp_listen(&ftpinfo.listen_sock, sport, family);
    if (r == LISTEN_NO_PORT) return end_run("");
    return r == 0 ? 0 : -1;
}

static int port_way(data_request request) {
    int sport;
    if (listen_for_server(4, &sport) == -1) return -1;
    char portbuf[64];
    const unsigned char *ip = ftpinfo.local_ip;
    std::snprintf(portbuf, sizeof portbuf, "%d,%d,%d,%d,%d,%d", ip[0], ip[1], ip[2], ip[3],
                  (sport / 256) % 256, sport % 256);
    if (exchange("PORT", portbuf) != '2') return -1;
    if (request() != '1') return -1;
    if (accept_from_server() == -1) return -1;
    close_socket(&ftpinfo.listen_sock);
    return 0;
}

static int eprt_way(data_request request, bool *refused) {
    *refused = false;
    int sport;
    if (listen_for_server(6, &sport) == -1) return -1;
    char addr[ADDR_TEXT_ROOM];
    addr_to_text(ftpinfo.session.local_addr, addr);
    // The server knows our interfaces by none of our names.
    if (char *zone = std::strchr(addr, '%')) *zone = '\0';
    char arg[ADDR_TEXT_ROOM + 16];
    std::snprintf(arg, sizeof arg, "|2|%s|%d|", addr, sport);
    char c = exchange("EPRT", arg);
    *refused = c == '5';
    if (c != '2') return -1;
    if (request() != '1') return -1;
    if (accept_from_server() == -1) return -1;
    close_socket(&ftpinfo.listen_sock);
    return 0;
}

bool server_over_ipv6() {
    net_addr server;
    return addr_from_text(ftpinfo.server_ip, &server) == 0 && server.family == 6;
}

// The data connection by the two ways in the configured order: pasv the
// passive way, port_way with request the active one; over IPv6, where only
// the extended commands can name a data connection, EPSV and EPRT. With
// stop_when_lost, a way that got no reply leaves no other to try.
static int open_data_for(int (*pasv)(), data_request request, bool stop_when_lost) {
    bool ipv6 = server_over_ipv6();
    bool epsv_refused = false, eprt_refused = false;
    auto passive_way = [&] { return ipv6 ? epsv_way(request, &epsv_refused) : pasv(); };
    auto active_way = [&] { return ipv6 ? eprt_way(request, &eprt_refused) : port_way(request); };
    int r;
    ftpinfo.attempt.listing_refused = 0;
    ftpinfo.attempt.sent_ahead = 0;
    auto other = [&] {
        return !ftpinfo.session.end_run && !ftpinfo.file.file_refused &&
               !ftpinfo.attempt.listing_refused && !(stop_when_lost && reply_class() == '\0');
    };
    if (ftpinfo.passive) {
        r = passive_way();
        if (r == -1 && other()) r = active_way();
    } else {
        r = active_way();
        if (r == -1 && other()) r = passive_way();
    }
    // A server that knows neither extended command can take no file at all.
    if (r == -1 && epsv_refused && eprt_refused)
        return end_run("The server refuses both EPSV and EPRT, without which no data connection "
                       "can be made over IPv6");
    if (r == 0) conn_set_send_timeout(ftpinfo.data_sock, ftpinfo.run->data_stall_timeout_ms);
    // After the STOR was accepted, as servers start TLS on the data
    // connection only then; a failure here is not the other way's business.
    if (r == 0 && ftpinfo.run->tls) r = data_start_tls();
    return r;
}

int open_data() {
    return open_data_for(ftp_pasv_stor, send_stor, false);
}

int open_readback() {
    int r = open_data_for(pasv_readback, send_retr, true);
    if (r == -1) close_socket(&ftpinfo.listen_sock);
    return r;
}

int open_listing() {
    int r = open_data_for(pasv_listing, send_mlsd, true);
    // A server that connected to our listener for a listing it then refused
    // holds that connection for its next transfer: the reset ends it.
    if (r == -1) close_socket(&ftpinfo.listen_sock);
    return r;
}

} // namespace dorv

// --verify: after the size check, the server's digest of its copy is
// compared with the local file's. The local digest is made on a thread of
// its own while the file is sent: the kernel hands the file to the socket
// itself (sendfile), so the bytes never pass through the program, and a
// second read, from the page cache, costs less than holding the transfer
// up for the digest.
#include "console/console.h"
#include "digest/digest.h"
#include "ftp/ftp.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace dorv {

static char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

static bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The first word of text and what follows its blanks.
static std::string_view next_word(std::string_view &text) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

static int kind_of_name(std::string_view name) {
    for (int k : {DIGEST_SHA256, DIGEST_SHA1, DIGEST_MD5, DIGEST_CRC32})
        if (same_word(name, digest_name(static_cast<digest_kind>(k)))) return k;
    return DIGEST_NONE;
}

struct x_command {
    const char *name;
    int kind;
};
constexpr x_command X_COMMANDS[] = {{"XSHA256", DIGEST_SHA256},
                                    {"XSHA1", DIGEST_SHA1},
                                    {"XMD5", DIGEST_MD5},
                                    {"XCRC", DIGEST_CRC32}};

void parse_hash_feat(const char *reply, int *offers, int *current) {
    *offers = 0;
    *current = DIGEST_NONE;
    if (std::strncmp(reply, "211", 3) != 0) return;
    // One feature a line, each line after the first beginning with a blank.
    for (const char *line = std::strchr(reply, '\n'); line != nullptr;
         line = std::strchr(line, '\n')) {
        line++;
        if (*line != ' ') continue;
        std::string_view text(line);
        text = text.substr(0, text.find_first_of("\r\n"));
        std::string_view word = next_word(text);
        for (const x_command &x : X_COMMANDS)
            if (same_word(word, x.name)) *offers |= hash_offer_bit(HASH_WAY_X, x.kind);
        if (!same_word(word, "HASH")) continue;
        // "HASH SHA-256*;SHA-1;MD5;CRC32": the one in use marked.
        std::string_view list = next_word(text);
        while (!list.empty()) {
            size_t end = list.find(';');
            std::string_view name = list.substr(0, end);
            list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
            bool in_use = !name.empty() && name.back() == '*';
            if (in_use) name.remove_suffix(1);
            int k = kind_of_name(name);
            if (k == DIGEST_NONE) continue;
            *offers |= hash_offer_bit(HASH_WAY_HASH, k);
            if (in_use) *current = k;
        }
    }
}

void choose_hash(int offers, int current, bool opts_taken, int *way, int *kind) {
    *way = HASH_WAY_NONE;
    *kind = DIGEST_NONE;
    for (int k : {DIGEST_SHA256, DIGEST_SHA1, DIGEST_MD5, DIGEST_CRC32}) {
        bool chosen = k == DIGEST_SHA256 ? opts_taken : !opts_taken && k == current;
        if ((offers & hash_offer_bit(HASH_WAY_HASH, k)) != 0 && chosen) {
            *way = HASH_WAY_HASH;
            *kind = k;
            return;
        }
        if ((offers & hash_offer_bit(HASH_WAY_X, k)) != 0) {
            *way = HASH_WAY_X;
            *kind = k;
            return;
        }
    }
}

static bool all_hex(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
        if (!((c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'F'))) return false;
    return true;
}

// The digest's text in its usual form: lower case, and a CRC with the
// leading zeros some servers leave out.
static int take_hex(std::string_view word, int kind, char *out) {
    size_t want = digest_hex_length(static_cast<digest_kind>(kind));
    if (!all_hex(word) || word.size() > want) return -1;
    if (word.size() < want && kind != DIGEST_CRC32) return -1;
    size_t pad = want - word.size();
    for (size_t i = 0; i < want; i++) {
        char c = i < pad ? '0' : word[i - pad];
        out[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out[want] = '\0';
    return 0;
}

int parse_hash_reply(const char *reply, int way, int kind, char *out) {
    out[0] = '\0';
    if (reply[0] != '2' || std::strlen(reply) < 4) return -1;
    // The digest stands on the last line: a server may say first that it
    // is at work ("213-Computing SHA-256 digest").
    std::string_view text(reply);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    size_t last = text.rfind('\n');
    if (last != std::string_view::npos) text.remove_prefix(last + 1);
    if (text.size() < 4 || text.substr(0, 3) != std::string_view(reply, 3)) return -1;
    text.remove_prefix(4);
    if (way == HASH_WAY_HASH) {
        // "213 SHA-256 0-1023 <digest> <name>": the algorithm asked for,
        // over the file from its first byte.
        if (kind_of_name(next_word(text)) != kind) return -1;
        std::string_view range = next_word(text);
        if (range.substr(0, 2) != "0-") return -1;
        return take_hex(next_word(text), kind, out);
    }
    // "250 <digest>", with the file's name around it on some servers.
    for (std::string_view word = next_word(text); !word.empty(); word = next_word(text))
        if (take_hex(word, kind, out) == 0) return 0;
    return -1;
}

// Whether this login's write holds OPTS HASH, whose reply read_hash_setup reads.
static thread_local bool opts_queued = false;

void queue_hash_setup() {
    ftpinfo.session.hash_way = HASH_WAY_NONE;
    ftpinfo.session.hash_kind = DIGEST_NONE;
    ftpinfo.session.hash_opts_taken = 0;
    opts_queued = false;
    if (!ftpinfo.run->verify) return;
    if (!ftpinfo.session.feat_known) queue_cmd("FEAT");
    // Before FEAT has answered, asked of every server: the reply costs no
    // round trip of its own, and a server without HASH refuses it.
    if (!ftpinfo.session.feat_known ||
        (ftpinfo.session.hash_offers & hash_offer_bit(HASH_WAY_HASH, DIGEST_SHA256)) != 0) {
        queue_cmd("OPTS", "HASH SHA-256");
        opts_queued = true;
    }
}

int read_hash_setup() {
    if (!ftpinfo.run->verify) return 0;
    if (!ftpinfo.session.feat_known) {
        char c = exchange("FEAT");
        if (c == '\0') return -1;
        parse_feat_reply(ftpinfo.replybuf, &ftpinfo.session.feat_mlst, &ftpinfo.session.feat_mfmt);
        ftpinfo.session.feat_listed = std::strncmp(ftpinfo.replybuf, "211", 3) == 0;
        parse_hash_feat(ftpinfo.replybuf, &ftpinfo.session.hash_offers,
                        &ftpinfo.session.hash_current);
        ftpinfo.session.feat_known = 1;
    }
    if (opts_queued) {
        opts_queued = false;
        char c = exchange("OPTS", "HASH SHA-256");
        if (c == '\0') return -1;
        ftpinfo.session.hash_opts_taken = c == '2';
    }
    choose_hash(ftpinfo.session.hash_offers, ftpinfo.session.hash_current,
                ftpinfo.session.hash_opts_taken != 0, &ftpinfo.session.hash_way,
                &ftpinfo.session.hash_kind);
    if (ftpinfo.session.hash_way == HASH_WAY_NONE && !ftpinfo.session.hash_unchecked_noted) {
        dbg_print("The server offers no digest of its copies: uploads are checked by their size "
                  "only\n");
        ftpinfo.session.hash_unchecked_noted = 1;
    }
    return 0;
}

// --- the local file's digest, beside the transfer ----------------------------

constexpr size_t DIGEST_READ = 256 * 1024;

struct local_digest {
    thread_handle thread{};
    bool running = false; // the thread was started and not joined yet
    std::atomic<bool> stop{false};
    char path[PATH_ROOM + 1] = {};
    int kind = DIGEST_NONE;
    int64_t size = 0; // the bytes to digest, from the file's first
    char hex[DIGEST_TEXT_ROOM] = {};
    int result = -1; // 0 once hex holds the digest of size bytes
};

// Each session digests its own file.
static thread_local local_digest ours;

static void digest_file(void *arg) {
    local_digest &d = *static_cast<local_digest *>(arg);
    d.result = -1;
    int fd = file_open_read(d.path);
    if (fd == -1) return;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[DIGEST_READ]);
    digest_state st;
    digest_begin(st, static_cast<digest_kind>(d.kind));
    int64_t left = d.size;
    while (buf && left > 0 && !d.stop.load(std::memory_order_relaxed)) {
        size_t want =
            left < static_cast<int64_t>(DIGEST_READ) ? static_cast<size_t>(left) : DIGEST_READ;
        long got = file_read(fd, buf.get(), want);
        if (got <= 0) break;
        digest_add(st, buf.get(), static_cast<size_t>(got));
        left -= got;
    }
    file_close(fd);
    if (left != 0) return;
    digest_end(st, d.hex);
    d.result = 0;
}

void local_digest_stop() {
    if (!ours.running) return;
    ours.stop.store(true);
    thread_join(ours.thread);
    ours.running = false;
    ours.result = -1;
}

void local_digest_start() {
    local_digest_stop();
    ours.result = -1;
    if (!ftpinfo.run->verify || ftpinfo.session.hash_way == HASH_WAY_NONE) return;
    set_field(ours.path, ftpinfo.local_file);
    ours.kind = ftpinfo.session.hash_kind;
    ours.size = ftpinfo.local_size;
    ours.stop.store(false);
    // Without a thread of its own, the digest is made when it is wanted.
    ours.running = thread_start(digest_file, &ours, &ours.thread) == 0;
}

// The local digest, once whole, into hex; -1 when the file could not be read.
static int local_digest_wait(char *hex) {
    if (ours.running) {
        thread_join(ours.thread);
        ours.running = false;
    } else if (ours.result != 0 && ours.kind == ftpinfo.session.hash_kind) {
        digest_file(&ours);
    }
    if (ours.result != 0 || ours.kind != ftpinfo.session.hash_kind ||
        ours.size != ftpinfo.local_size)
        return -1;
    std::memcpy(hex, ours.hex, sizeof ours.hex);
    return 0;
}

// --- the server's digest --------------------------------------------------

// A server reads and digests the bytes before it answers: the bound grows
// with their count, at the slowest rate a working server digests at.
static int hash_reply_bound(int64_t bytes) {
    int64_t extra = ftpinfo.run->hash_rate > 0
                        ? bytes / ftpinfo.run->hash_rate * 1000 +
                              bytes % ftpinfo.run->hash_rate * 1000 / ftpinfo.run->hash_rate
                        : 0;
    int64_t bound = ftpinfo.run->reply_timeout_ms + extra;
    return bound > INT_MAX ? INT_MAX : static_cast<int>(bound);
}

static const char *x_name(int kind) {
    for (const x_command &x : X_COMMANDS)
        if (x.kind == kind) return x.name;
    return "";
}

// The strongest X command offered; DIGEST_NONE when none is.
static int strongest_x() {
    for (const x_command &x : X_COMMANDS)
        if ((ftpinfo.session.hash_offers & hash_offer_bit(HASH_WAY_X, x.kind)) != 0) return x.kind;
    return DIGEST_NONE;
}

int ftp_server_digest(const char *name, int64_t start, int64_t end, int *kind, char *out) {
    out[0] = '\0';
    *kind = DIGEST_NONE;
    bool whole = end < 0;
    int way = ftpinfo.session.hash_way;
    *kind = ftpinfo.session.hash_kind;
    char arg[CMD_ROOM];
    if (whole) {
        if (way == HASH_WAY_NONE || set_field(arg, name) == -1) return 1;
    } else {
        // A range only by an X command ("XSHA256 name start end", the end
        // not included), whose words a blank in the name would shift;
        // servers apply RANG to transfers, not to HASH.
        way = HASH_WAY_X;
        *kind = strongest_x();
        if (*kind == DIGEST_NONE || start < 0 || end < start || std::strchr(name, ' ') != nullptr)
            return 1;
        int n = std::snprintf(arg, sizeof arg, "%s %lld %lld", name, static_cast<long long>(start),
                              static_cast<long long>(end));
        if (n < 0 || static_cast<size_t>(n) >= sizeof arg) return 1;
    }
    ftpinfo.attempt.reply_wait_ms = hash_reply_bound(whole ? ftpinfo.local_size : end - start);
    char c = way == HASH_WAY_HASH ? exchange("HASH", arg) : exchange(x_name(*kind), arg);
    ftpinfo.attempt.reply_wait_ms = 0;
    if (c == '\0') return -1;
    return parse_hash_reply(ftpinfo.replybuf, way, *kind, out) == 0 ? 0 : 1;
}

int ftp_verify_copy(const char *shown) {
    if (!ftpinfo.run->verify || ftpinfo.session.hash_way == HASH_WAY_NONE) return 0;
    const char *kind_name = digest_name(static_cast<digest_kind>(ftpinfo.session.hash_kind));
    char remote[DIGEST_TEXT_ROOM], local[DIGEST_TEXT_ROOM];
    int kind = DIGEST_NONE;
    int got = ftp_server_digest(store_name(), 0, -1, &kind, remote);
    if (got == -1) {
        local_digest_stop();
        return -1;
    }
    if (got == 1) {
        // A refusal, or an answer that names no such digest, checks
        // nothing: the size check stands.
        local_digest_stop();
        dbg_print("The server gave no %s of %s: the upload is checked by its size only\n",
                  kind_name, store_name());
        return 0;
    }
    if (local_digest_wait(local) == -1) {
        dbg_print("The local file could not be read again for its %s: the upload is checked "
                  "by its size only\n",
                  kind_name);
        return 0;
    }
    if (std::strcmp(local, remote) == 0) {
        dbg_print("%s of the server's copy matches the local file's\n", kind_name);
        return 0;
    }
    char text[200];
    std::snprintf(text, sizeof text, "The server's %s of its copy differs from the local file's",
                  kind_name);
    report(text, shown, "sending it whole again");
    ftpinfo.file.whole_next = 1;
    return 1;
}

// --- the server's digest of the copy it holds, before a restart -------------

int ftp_prove_prefix(int64_t n) {
    // A CRC shows a fault on the wire, not which version of a file the
    // copy is.
    constexpr int strong = hash_offer_bit(HASH_WAY_X, DIGEST_SHA256) |
                           hash_offer_bit(HASH_WAY_X, DIGEST_SHA1) |
                           hash_offer_bit(HASH_WAY_X, DIGEST_MD5);
    if (!ftpinfo.session.feat_known || n <= 0 || (ftpinfo.session.hash_offers & strong) == 0)
        return -1;
    int kind = DIGEST_NONE;
    char theirs[DIGEST_TEXT_ROOM];
    int got = ftp_server_digest(store_name(), 0, n, &kind, theirs);
    if (got == -1) return -2;
    const char *kind_name = digest_name(static_cast<digest_kind>(kind));
    if (got == 1) {
        dbg_print("The server gave no %s of the first %l bytes of %s\n", kind_name, n,
                  store_name());
        return -1;
    }
    local_digest mine;
    set_field(mine.path, ftpinfo.local_file);
    mine.kind = kind;
    mine.size = n;
    digest_file(&mine);
    if (mine.result != 0) return -1;
    bool same = std::strcmp(theirs, mine.hex) == 0;
    dbg_print("%s of the first %l bytes of the server's copy of %s %s the local file's\n",
              kind_name, n, store_name(), same ? "matches" : "does not match");
    return same ? 1 : 0;
}

} // namespace dorv

// Publishing as mirror users do: the server's copy judged before a file is
// sent (-N), the file stored under a temporary name and renamed once whole
// (-T), and the server told the file's own time (MFMT).
#include "console/console.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "state/ftpinfo.h"
#include "state/remote_listing.h"
#include "state/server_clock.h"
#include "text/text.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace dorv {

const char *store_name() {
    return ftpinfo.run->temp_names ? ftpinfo.file.temp_name : ftpinfo.remote_file;
}

int make_temp_name() {
    return temp_name_of(ftpinfo.remote_file, ftpinfo.file.temp_name, sizeof ftpinfo.file.temp_name);
}

static char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether text begins with the word (any case), followed by its end or a blank.
static bool is_word(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); i++)
        if (upper(text[i]) != word[i]) return false;
    return text.size() == word.size() || text[word.size()] == ' ' || text[word.size()] == '\r';
}

void parse_feat_reply(const char *reply, int *mlst, int *mfmt) {
    *mlst = *mfmt = 0;
    if (std::strncmp(reply, "211", 3) != 0) return;
    // The features stand one a line, each line after the first beginning
    // with a blank (RFC 2389).
    for (const char *line = std::strchr(reply, '\n'); line != nullptr;
         line = std::strchr(line, '\n')) {
        line++;
        if (*line != ' ') continue;
        std::string_view text(line + 1);
        text = text.substr(0, text.find('\n'));
        if (is_word(text, "MLST")) *mlst = 1;
        if (is_word(text, "MFMT")) *mfmt = 1;
    }
}

int ftp_feat() {
    if (ftpinfo.session.feat_known) return 0;
    char c = exchange("FEAT");
    if (c == '\0') return -1;
    parse_feat_reply(ftpinfo.replybuf, &ftpinfo.session.feat_mlst, &ftpinfo.session.feat_mfmt);
    ftpinfo.session.feat_listed = std::strncmp(ftpinfo.replybuf, "211", 3) == 0;
    parse_hash_feat(ftpinfo.replybuf, &ftpinfo.session.hash_offers, &ftpinfo.session.hash_current);
    ftpinfo.session.feat_known = 1;
    return 0;
}

static bool same_fact(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

int parse_mlsd_line(std::string_view line, listed_entry *e) {
    *e = listed_entry{};
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank + 1 >= line.size()) return -1;
    std::string_view facts = line.substr(0, blank);
    e->name = line.substr(blank + 1);
    while (!facts.empty()) {
        size_t end = facts.find(';');
        if (end == std::string_view::npos) return -1; // every fact ends in ';'
        std::string_view fact = facts.substr(0, end);
        facts.remove_prefix(end + 1);
        size_t eq = fact.find('=');
        if (eq == std::string_view::npos) return -1;
        std::string_view name = fact.substr(0, eq), value = fact.substr(eq + 1);
        if (same_fact(name, "type")) {
            e->kind =
                same_fact(value, "file") ? LISTED_FILE
                : same_fact(value, "dir") || same_fact(value, "cdir") || same_fact(value, "pdir")
                    ? LISTED_DIR
                    : LISTED_OTHER;
            e->self = same_fact(value, "cdir") || same_fact(value, "pdir");
        } else if (same_fact(name, "size")) {
            size_t used = 0;
            int64_t n = read_number(value, 10, -1, INT64_MAX, &used);
            if (used != value.size() || value.empty() || !is_digit(value[0])) return -1;
            e->size = n;
        } else if (same_fact(name, "modify")) {
            if (parse_ftp_time(value, &e->mtime_ms) == -1) return -1;
        }
    }
    return 0;
}

// The listings of the run's directories, shared by its sessions: one MLSD
// serves every file of a directory, whichever session carries it. A walk
// comes back to a directory after each of its subdirectories, so a few are
// kept. A run without a set of its own (one file) keeps its thread's.
static thread_local listing_set own_listings;

static listing_set &listings() {
    return ftpinfo.run->listings != nullptr ? *ftpinfo.run->listings : own_listings;
}

void forget_listings() {
    listing_clear(listings());
}

void note_made_dir(std::string_view dir) {
    if (ftpinfo.run->newer_only) listing_note_made(listings(), dir);
}

// A listing line longer than this is passed over: it names no file a walk
// could send (the name alone would not fit), and a listing that never ends
// a line must not grow without bound.
constexpr size_t LISTING_LINE_MAX = PATH_ROOM + 4096;

// Keeps the file one whole listing line names, if it names one. Whether
// the line could be read (an empty one, or ls's count of blocks, can).
static bool take_line(remote_listing &l, std::string_view line, int64_t now_ms) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    listed_entry e;
    if (!l.by_list) {
        if (parse_mlsd_line(line, &e) == -1 || e.kind != LISTED_FILE) return true;
    } else if (parse_list_line_dated(line, now_ms, &e) == -1) {
        return line.empty() || (line.substr(0, 6) == "total " &&
                                line.find_first_not_of("0123456789", 6) == std::string_view::npos);
    } else if (e.kind != LISTED_FILE) {
        return true;
    }
    listing_add(l, e.name, e.size, e.mtime_ms, e.span_min);
    return true;
}

// Reads the listing on the data connection to its end, each line taken as
// it comes, then the final reply. 0 with the files in l; -1 when the
// connection was lost, 1 when the listing failed otherwise, or would not
// fit in the run's budget (what was charged for it in *charged).
static int read_listing(listing_set &set, const std::shared_ptr<remote_listing> &whole_of,
                        size_t *charged) {
    remote_listing &l = *whole_of;
    char buf[16384];
    std::string part;     // the start of a line whose end has not come yet
    bool passing = false; // inside a line too long to keep
    bool whole = true;
    // A listing in the form ls gives is used only where every line of it
    // could be read: a file missing from it must be missing on the server.
    bool read_all = true;
    int64_t now_ms = wall_clock_ms();
    for (;;) {
        // The wait runs again each time bytes come: a slow but steady
        // server must not look like a stalled one.
        if (conn_wait_readable(ftpinfo.data_sock, ftpinfo.run->data_stall_timeout_ms) != 1) {
            whole = false;
            break;
        }
        long n = conn_recv(ftpinfo.data_sock, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            whole = false;
            break;
        }
        std::string_view got(buf, static_cast<size_t>(n));
        while (!got.empty()) {
            size_t end = got.find('\n');
            std::string_view piece = got.substr(0, end);
            got.remove_prefix(end == std::string_view::npos ? got.size() : end + 1);
            if (!passing && part.size() + piece.size() > LISTING_LINE_MAX) {
                passing = true;
                part.clear();
            }
            if (!passing) part.append(piece);
            if (end == std::string_view::npos) break;
            if (!passing && !take_line(l, part, now_ms)) read_all = false;
            if (passing && l.by_list) read_all = false;
            part.clear();
            passing = false;
        }
        if (l.bytes > *charged) {
            if (!listing_charge(set, l.bytes - *charged)) {
                whole = false;
                break;
            }
            *charged = l.bytes;
        }
    }
    // A last line without its line feed.
    if (whole && !passing && !part.empty() && !take_line(l, part, now_ms)) read_all = false;
    // A listing sent to its end is closed in order: over TLS a server that
    // saw its session cut would not let the next data connection resume it.
    if (whole) tcp_finish_send(ftpinfo.data_sock, ftpinfo.run->data_stall_timeout_ms);
    conn_close(ftpinfo.data_sock);
    // What the directory holds, for the sessions waiting for it, before the
    // final reply: one whose file it does not show moves there whatever
    // that reply says (judged here, or asked about there).
    if (whole && read_all) {
        listing_seal(l);
        listing_read_whole(set, whole_of);
    }
    char c = get_reply();
    if (c == '\0') return -1;
    if (!read_all) dbg_print("A listing line was not understood: its files are asked about\n");
    return whole && read_all && c == '2' ? 0 : 1;
}

// Lists the directory list_path names (or the current one) for remote_dir
// into l. 0 (l.usable says whether it worked), -1 when the connection was
// lost.
static int fill_listing(listing_set &set, std::shared_ptr<remote_listing> &made, size_t *charged) {
    remote_listing &l = *made;
    if (open_listing() == -1) {
        conn_close(ftpinfo.data_sock);
        // A listing the server began but could not send would have it
        // answer a later command with its end: the session must go.
        if (reply_class() == '\0' || reply_class() == '1') return -1;
        // A directory that does not exist yet holds nothing to compare.
        if (reply_class() == '5' && !reply_not_implemented()) l.usable = true;
        dbg_print(
            "No listing of %s: %s\n",
            dbg_name{ftpinfo.attempt.list_path[0] ? ftpinfo.attempt.list_path : ftpinfo.remote_dir},
            ftpinfo.replybuf);
        return 0;
    }
    int r = read_listing(set, made, charged);
    if (r == -1) return -1;
    if (r == 0) {
        l.usable = true;
        return 0;
    }
    // Not to be trusted, or too large to keep: its files are asked about
    // one by one. What was read may be in other sessions' hands: an empty
    // one is kept in its place.
    auto none = std::make_shared<remote_listing>();
    none->dir = l.dir;
    none->by_list = l.by_list;
    made = std::move(none);
    return 0;
}

// Makes remote_dir's listing, which listing_get left to this session, and
// keeps it for the run, usable or not. 0 with it in out; -1 when the
// connection was lost (nothing is kept, and another session may try).
static int list_dir(listing_set &set, std::shared_ptr<const remote_listing> &out, bool by_list) {
    auto l = std::make_shared<remote_listing>();
    l->dir = ftpinfo.remote_dir;
    l->by_list = by_list;
    size_t charged = 0;
    if (by_list) ftpinfo.attempt.list_verb = LIST_PATH;
    int r = fill_listing(set, l, &charged);
    ftpinfo.attempt.list_verb = LIST_MLSD;
    if (r == -1) {
        listing_give_up(set, l->dir, charged);
        return -1;
    }
    listing_seal(*l);
    out = l;
    listing_put(set, std::move(l), charged);
    return 0;
}

// Whole seconds: servers tell times in seconds, and a copy whose time was
// set from the local file's carries its seconds only.
static int64_t seconds_of(int64_t ms) {
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

// Whether a copy of the local file's size, whose time the server tells as
// mtime_ms, is the local file as it is now.
static bool copy_up_to_date(int64_t mtime_ms) {
    int64_t told = seconds_of(mtime_ms), local = seconds_of(ftpinfo.file.local_mtime_ms);
    // Where the server sets times (MFMT), each upload gave its copy the
    // local file's time: a copy with any other is not the file as it is
    // now, even one that looks newer (a local file put back to an older
    // version). The time comes back as it was set, whatever the zone.
    if (ftpinfo.session.feat_mfmt) return told == local;
    int64_t offset = 0;
    bool known = server_clock_known(&offset);
    // Else the copy carries the time it was written, in the server's
    // zone: not older than the local file means up to date. Without the
    // zone that may be said only when it holds in every zone; the file is
    // sent otherwise, and its upload tells the zone for the files after it.
    return compare_told_time(told * 1000, local * 1000, -1, known ? &offset : nullptr) ==
           TIME_LATER;
}

// What the last judgement of this thread was told, for judge_listed_alone.
static thread_local int64_t decided_size = -1, decided_mtime_ms = -1;

// 1 when the copy stays, 0 when the file is to be sent.
static int decide(int64_t size, int64_t mtime_ms, const char *how) {
    decided_size = size;
    decided_mtime_ms = mtime_ms;
    ftpinfo.file.judged = 1;
    dbg_print("Server's copy of %s (%s): %l bytes, time %l ms; local: %l bytes, time %l ms\n",
              dbg_name{ftpinfo.remote_file}, how, size, mtime_ms, ftpinfo.local_size,
              ftpinfo.file.local_mtime_ms);
    if (size != ftpinfo.local_size || mtime_ms < 0 || ftpinfo.file.local_mtime_ms == INT64_MAX)
        return 0;
    return copy_up_to_date(mtime_ms) ? 1 : 0;
}

// From the listing: the copy of remote_file, or none.
static int judge_from_listing(const remote_listing &listing) {
    if (const listed_file *f = listing_find(listing, ftpinfo.remote_file))
        return decide(f->size, f->mtime_ms, "MLSD");
    ftpinfo.file.judged = 1;
    dbg_print("No copy of %s on the server\n", dbg_name{ftpinfo.remote_file});
    return 0;
}

// One file at a time, in the current directory: SIZE, and MDTM when the
// size is the same. Both go in one write (unless they went already, with
// the end of the file before); one at a time, MDTM goes only for a copy as
// long as the local file. As ftp_judge_copy.
static int judge_one() {
    int64_t size = -1, mtime = -1;
    if (!held_next("SIZE", ftpinfo.remote_file)) {
        pass_over_queued();
        queue_cmd("SIZE", ftpinfo.remote_file);
        queue_cmd("MDTM", ftpinfo.remote_file);
        send_queued();
    }
    char c = exchange("SIZE", ftpinfo.remote_file);
    if (c == '\0') return -1;
    if (c == '2') size = parse_size_reply(ftpinfo.replybuf);
    if (size != ftpinfo.local_size) drop_unwritten();
    // Written already, it is answered whatever the size said.
    if (size == ftpinfo.local_size || held_next("MDTM", ftpinfo.remote_file)) {
        c = exchange("MDTM", ftpinfo.remote_file);
        if (c == '\0') return -1;
        if (c != '2' || parse_mdtm_reply(ftpinfo.replybuf, &mtime) == -1) mtime = -1;
    }
    return decide(size, mtime, "SIZE and MDTM");
}

// A server without MLSD lists a directory with LIST, whose times are
// to the minute (to the day for old files): the listing decides the files
// it can, and the rest are asked about one by one. Not where the server
// sets times (MFMT): the copy must then carry the local file's time to the
// second, which no such listing shows. Nor where the server answered
// FEAT with no list of features: a server that old may list in any form.
static bool judges_by_list() {
    return ftpinfo.session.feat_listed && !ftpinfo.session.feat_mlst && !ftpinfo.session.feat_mfmt;
}

// Whether LIST may name the directory: servers take an argument that
// begins with '-' for options, and many expand wildcards in it.
static bool listable_path(std::string_view path) {
    if (path.empty()) return true;
    if (path[0] == '-') return false;
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u >= 0x80 ||
              std::strchr("/._-+,=@%:", c) != nullptr))
            return false;
    }
    return true;
}

// Judges remote_file from a LIST listing where that decides: 1 when the
// copy stays, 0 when the file is to be sent; UNDECIDED when the copy must
// be asked about, with *f its entry (or null).
constexpr int UNDECIDED = 2;
static int judge_from_list(const remote_listing &l, const listed_file **f) {
    *f = nullptr;
    std::string_view name = ftpinfo.remote_file;
    // A plain LIST leaves out names that begin with a dot, and a name with
    // a blank at an end or a control character cannot be told from the line.
    if (name[0] == '.' || !listed_name_safe(name)) return UNDECIDED;
    *f = listing_find(l, name);
    if (*f == nullptr) {
        ftpinfo.file.judged = 1;
        dbg_print("No copy of %s on the server (LIST)\n", dbg_name{ftpinfo.remote_file});
        return 0;
    }
    const listed_file &e = **f;
    int span_min;
    int64_t listed_ms = listed_time(l, e, &span_min);
    if (e.size < 0 || (e.size == ftpinfo.local_size && listed_ms < 0)) return UNDECIDED;
    if (e.size != ftpinfo.local_size || ftpinfo.file.local_mtime_ms == INT64_MAX)
        return decide(e.size, -1, "LIST");
    time_verdict v =
        compare_listed_time(listed_ms, span_min, seconds_of(ftpinfo.file.local_mtime_ms) * 1000);
    if (v == TIME_UNSURE) return UNDECIDED;
    ftpinfo.file.judged = 1;
    dbg_print("Server's copy of %s (LIST): %l bytes, time %l ms within %d min; local: %l bytes, "
              "time %l ms: %s\n",
              dbg_name{ftpinfo.remote_file}, e.size, listed_ms, span_min, ftpinfo.local_size,
              ftpinfo.file.local_mtime_ms, v == TIME_LATER ? "up to date" : "older");
    return v == TIME_LATER ? 1 : 0;
}

// The copy a listing could not decide, asked about (SIZE and MDTM); what
// it is told also shows how the listing's times stand to MDTM's. As
// ftp_judge_copy.
static int judge_listed_alone(const remote_listing &l, const listed_file *f) {
    int r = judge_one();
    if (r == -1 || f == nullptr || decided_size != f->size || decided_mtime_ms < 0) return r;
    int span_min;
    int64_t listed_ms = listed_time(l, *f, &span_min);
    if (listed_ms >= 0) ftp_learn_list_zone(listed_ms, span_min, decided_mtime_ms);
    return r;
}

// Whether the copies of dir's files would be judged from its listing.
static bool judged_from_listing(listing_set &set, bool by_list) {
    return ftpinfo.session.feat_mlst || (by_list && listing_by_list_helps(set));
}

int ftp_judge_copy(bool listing_only) {
    if (ftpinfo.file.judged) return 0;
    if (ftp_feat() == -1) return -1;
    listing_set &set = listings();
    bool by_list = judges_by_list();
    // Its listing would show what the run put there, and the run sends
    // each file once: there is no copy to ask about.
    if (judged_from_listing(set, by_list) && listing_made_by_run(set, ftpinfo.remote_dir)) {
        ftpinfo.file.judged = 1;
        dbg_print("No copy of %s on the server: this run made its directory\n",
                  dbg_name{ftpinfo.remote_file});
        return 0;
    }
    if (by_list && (!listable_path(ftpinfo.attempt.list_path) || !listing_by_list_helps(set)))
        return listing_only ? 0 : judge_one();
    if (ftpinfo.session.feat_mlst || by_list) {
        std::shared_ptr<const remote_listing> l;
        if (!listing_only || listing_get_early(set, ftpinfo.remote_dir, l) == LISTING_READ_WHOLE) {
            // Another session has read all of the listing, its final reply
            // not yet: where it shows no copy of the file, the session
            // moves there whatever that reply says, and the move goes now.
            bool moving = l != nullptr && listing_find(*l, ftpinfo.remote_file) == nullptr &&
                          queue_move_before_judgement();
            l = listing_get(set, ftpinfo.remote_dir);
            if (l == nullptr && moving) {
                // Its maker lost the listing: this session, on its way
                // there, judges the file once there.
                listing_give_up(set, ftpinfo.remote_dir, 0);
                return 0;
            }
        }
        if (l == nullptr && list_dir(set, l, by_list) == -1) return -1;
        if (l->usable && !l->by_list) return judge_from_listing(*l);
        if (l->usable) {
            const listed_file *f;
            int r = judge_from_list(*l, &f);
            if (r != UNDECIDED) {
                listing_note_judged(set, true);
                return r;
            }
            if (listing_only) return 0;
            if (f != nullptr && listed_zone_known()) listing_note_judged(set, false);
            return judge_listed_alone(*l, f);
        }
    }
    if (listing_only) return 0;
    return judge_one();
}

// MFMT's argument for the file just stored: false when no time is to be set.
static bool set_time_arg(char *arg, size_t room) {
    if (!ftpinfo.session.feat_mfmt || ftpinfo.attempt.sent_mtime_ms == INT64_MAX) return false;
    char when[NUM_ROOM];
    format_ftp_time(ftpinfo.attempt.sent_mtime_ms, when, sizeof when);
    int n = std::snprintf(arg, room, "%s %s", when, store_name());
    return n > 0 && static_cast<size_t>(n) < room;
}

constexpr size_t TIME_ARG_ROOM = NUM_ROOM + PATH_ROOM + 2;

void queue_set_time() {
    char arg[TIME_ARG_ROOM];
    if (set_time_arg(arg, sizeof arg)) queue_cmd("MFMT", arg);
}

int ftp_set_time() {
    char arg[TIME_ARG_ROOM];
    if (!set_time_arg(arg, sizeof arg)) return 0;
    char c = exchange("MFMT", arg);
    if (c == '\0') return -1;
    if (c != '2') dbg_print("The server kept its own time for %s\n", dbg_name{store_name()});
    return 0;
}

next_judgement ftp_next_judgement(const char *dir, const char *name) {
    if (!ftpinfo.session.feat_known) return NEXT_UNKNOWN;
    listing_set &set = listings();
    bool by_list = judges_by_list();
    if (!judged_from_listing(set, by_list)) return NEXT_ASKED;
    if (listing_made_by_run(set, dir)) return NEXT_NO_COPY;
    std::shared_ptr<const remote_listing> l = listing_peek(set, dir);
    if (l == nullptr) return NEXT_UNKNOWN;
    if (!l->usable) return NEXT_ASKED;
    // Names a plain LIST may leave out or show otherwise are asked about.
    if (l->by_list && (name[0] == '.' || !listed_name_safe(name))) return NEXT_ASKED;
    // A copy that is there is judged in its turn, from the local file as
    // it is then: nothing of it goes ahead.
    return listing_find(*l, name) == nullptr ? NEXT_NO_COPY : NEXT_UNKNOWN;
}

int temp_name_of(const char *name, char *out, size_t room) {
    // Refused, never cut: a cut name would be another file's.
    int n = std::snprintf(out, room, ".%s%s", name, TEMP_SUFFIX);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        if (room > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}

// RNFR and RNTO; the class of the last reply.
static char rename_once() {
    char c = exchange("RNFR", ftpinfo.file.temp_name);
    if (c != '3') return c;
    return exchange("RNTO", ftpinfo.remote_file);
}

int ftp_rename_temp() {
    char c = rename_once();
    if (c == '5' && std::strncmp(ftpinfo.cmdbuf, "RNTO", 4) == 0) {
        // A server that will not rename onto an existing name: the old copy
        // goes first. The final name is absent for a moment, never partial.
        char d = exchange("DELE", ftpinfo.remote_file);
        if (d == '\0') return -1;
        if (d == '2') c = rename_once();
    }
    if (c == '2') return 0;
    if (c == '\0') return -1;
    std::string_view why(ftpinfo.replybuf);
    why = why.substr(0, why.find_first_of("\r\n"));
    say_errf("Rename of %s to %s refused: %s\n", escaped(ftpinfo.file.temp_name).c_str(),
             escaped(ftpinfo.remote_file).c_str(), escaped(why).c_str());
    // A transient refusal (4xx) is worth another attempt; a permanent one
    // would meet every attempt the same way.
    if (c == '5') ftpinfo.file.file_refused = 1;
    return 1;
}

} // namespace dorv

// --delete: what the server holds below the tree's top and the local tree
// no longer does goes, files first, then the directories that leaves
// empty. The whole tree is listed before anything is deleted, so a
// listing that cannot be had deletes nothing. Every deletion is of a name
// the server listed in the directory the session has just entered by its
// absolute path, and a name is used only when it can name nothing else:
// whatever a listing says, nothing outside the tree can go.
#include "console/console.h"
#include "console/events.h"
#include "console/screen.h"
#include "dir/dir.h"
#include "ftp/ftp.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

namespace {

// One deletion: the entry name in the directory dir (as the server names
// it, absolute), shown as the run names the tree's paths.
struct prune_step {
    std::string dir;
    std::string name;
    bool is_dir;
    std::string shown_dir;
    std::string shown;
};

struct prune_plan {
    std::string top;       // the tree's top, as the server's PWD names it
    std::string shown_top; // the same as the files' remote directories name it
    std::string local_top; // the local directory of the upload
    std::vector<prune_step> steps;
    int errors = 0;
    bool unlisted = false; // the tree could not be listed whole: nothing goes
};

enum pass_result { PASS_DONE, PASS_LOST };

std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// Whether a local entry stands at path (of any kind); a path too long to
// examine counts as there, so its copy stays.
bool local_there(const std::string &path, file_kind *kind) {
    *kind = KIND_OTHER;
    if (path.size() > PATH_ROOM) return true;
    file_stat st;
    if (path_stat(path.c_str(), &st) == -1) return false;
    *kind = st.kind;
    return true;
}

// -T's temporary name of a file that is still here: the next run resumes it.
bool own_temp_name(const std::string &name, const std::string &local_dir) {
    std::string_view n(name), suffix(TEMP_SUFFIX);
    if (!ftpinfo.run->temp_names || n.size() <= 1 + suffix.size() || n[0] != '.' ||
        n.substr(n.size() - suffix.size()) != suffix)
        return false;
    file_kind kind;
    return local_there(join(local_dir, n.substr(1, n.size() - 1 - suffix.size())), &kind) &&
           kind == KIND_FILE;
}

std::string folded(std::string_view name) {
    std::string out(name);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The names of a local directory, ASCII case folded.
std::set<std::string> local_names_folded(const std::string &dir) {
    std::set<std::string> names;
    if (dir.size() > PATH_ROOM) return names;
    dir_handle *listing = dir_open(dir.c_str());
    if (listing == nullptr) return names;
    while (dir_entry *e = dir_read(listing))
        names.insert(folded(e->d_name));
    dir_close(listing);
    return names;
}

// Enters the server's directory path by its whole name. 0; 1 when refused
// (said, counted); -1 when the connection was lost.
int enter(prune_plan &p, const std::string &path, const std::string &shown) {
    if (path.size() > PATH_ROOM) {
        report("Remote path too long, not listed", shown);
        p.errors++;
        return 1;
    }
    char c = exchange("CWD", path.c_str());
    if (c == '\0') return -1;
    if (c == '2') return 0;
    report("Cannot enter the server's directory", shown, {}, reply_line().text);
    p.errors++;
    return 1;
}

// Servers may describe in MLSD what a link leads to (pyftpdlib does): a
// link to a directory outside the tree would look like a directory of
// it. LIST shows links as links, so a directory of MLSD is entered only
// when LIST shows it as a directory too, and is kept otherwise. 0; 1 when
// the LIST was refused (said, counted); -1 when the connection was lost.
int confirm_dirs(prune_plan &p, std::vector<remote_entry> &entries, const std::string &shown) {
    bool any_dir = false;
    for (const remote_entry &e : entries)
        any_dir = any_dir || e.kind == LISTED_DIR;
    if (!any_dir) return 0;
    std::vector<remote_entry> listed;
    int unread = 0;
    int r = ftp_list_here(listed, &unread, false);
    if (r == -1) return -1;
    if (r == 1) {
        report("Cannot list the server's directory", shown, {}, reply_line().text);
        p.errors++;
        return 1;
    }
    std::set<std::string> dirs;
    for (const remote_entry &l : listed)
        if (l.kind == LISTED_DIR) dirs.insert(l.name);
    for (remote_entry &e : entries)
        if (e.kind == LISTED_DIR && dirs.count(e.name) == 0) {
            dbg_print("Not entered, LIST does not show it as a directory: %s\n",
                      join(shown, e.name));
            e.kind = LISTED_OTHER;
        }
    return 0;
}

// Lists the directory rel below the top (its local counterpart there or
// gone) and plans what goes from it; *emptied: everything in it goes.
// -1 when the connection was lost.
int plan_dir(prune_plan &p, const std::string &rel, bool local_dir_there, bool *emptied) {
    *emptied = false;
    std::string here = rel.empty() ? p.top : join(p.top, rel);
    std::string shown = rel.empty() ? p.shown_top : join(p.shown_top, rel);
    int r = enter(p, here, shown);
    if (r != 0) return r == -1 ? -1 : 0;
    std::vector<remote_entry> entries;
    int kept = 0;
    if (ftp_feat() == -1) return -1;
    r = ftp_list_here(entries, &kept, ftpinfo.session.feat_mlst);
    if (r == -1) return -1;
    if (r == 1) {
        report("Cannot list the server's directory", shown, {}, reply_line().text);
        p.errors++;
        return 0;
    }
    if (ftpinfo.session.feat_mlst) {
        r = confirm_dirs(p, entries, shown);
        if (r != 0) return r == -1 ? -1 : 0;
    }
    bool all_go = kept == 0;
    std::string local_dir = rel.empty() ? p.local_top : join(p.local_top, rel);
    // A server whose names ignore case took this run's files under the
    // names its copies had: one that differs from a local name only in
    // case may be the copy just sent.
    std::set<std::string> local_names;
    if (local_dir_there) local_names = local_names_folded(local_dir);
    for (const remote_entry &e : entries) {
        std::string rel_path = rel.empty() ? e.name : join(rel, e.name);
        std::string shown_path = join(shown, e.name);
        file_kind kind = KIND_OTHER;
        bool there = local_dir_there && local_there(join(local_dir, e.name), &kind);
        if (excluded(e.name, rel_path) || own_temp_name(e.name, local_dir)) {
            all_go = false;
        } else if (!there && local_names.count(folded(e.name)) != 0) {
            dbg_print("Left on the server, a local name differs from it only in case: %s\n",
                      shown_path);
            all_go = false;
        } else if (e.kind == LISTED_FILE) {
            if (there)
                all_go = false;
            else
                p.steps.push_back({here, e.name, false, shown, shown_path});
        } else if (e.kind == LISTED_DIR) {
            // A local file where the server has a directory is the upload's
            // business, not a deletion's.
            if (there && kind != KIND_DIR) {
                all_go = false;
                continue;
            }
            bool sub_emptied = false;
            if (plan_dir(p, rel_path, there, &sub_emptied) == -1) return -1;
            if (!there && sub_emptied)
                p.steps.push_back({here, e.name, true, shown, shown_path + "/"});
            else
                all_go = false;
        } else {
            // A link or a device: not something the upload made.
            dbg_print("Left on the server (neither a file nor a directory): %s\n", shown_path);
            all_go = false;
        }
    }
    *emptied = all_go;
    return 0;
}

// Every ancestor of dir up to the top: a directory still holding what
// could not be deleted is not removed.
void mark_kept(std::set<std::string> &kept, const prune_plan &p, std::string dir) {
    while (dir.size() >= p.top.size()) {
        kept.insert(dir);
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.resize(slash);
    }
}

std::string errors_text(int n) {
    return std::to_string(n) + (n == 1 ? " error" : " errors");
}

// The one place each deletion is told, and counted for the run's summary.
void deleted_on_server(const std::string &shown) {
    if (!ftpinfo.run->quiet) say("Deleted on the server: %s\n", escaped(shown).c_str());
    file_event e;
    e.outcome = OUTCOME_DELETED;
    e.remote_path = shown;
    record_file(e);
}

// The deletions in their order; refused ones are said and counted.
int carry_out(prune_plan &p) {
    std::set<std::string> kept, closed;
    std::string at; // where the session stands; empty: not known
    for (const prune_step &s : p.steps) {
        if (closed.count(s.dir) != 0 || (s.is_dir && kept.count(join(s.dir, s.name)) != 0)) {
            mark_kept(kept, p, s.dir);
            continue;
        }
        if (at != s.dir) {
            int r = enter(p, s.dir, s.shown_dir);
            if (r == -1) return PASS_LOST;
            if (r == 1) {
                closed.insert(s.dir);
                mark_kept(kept, p, s.dir);
                at.clear();
                continue;
            }
            at = s.dir;
        }
        char c = exchange(s.is_dir ? "RMD" : "DELE", s.name.c_str());
        if (c == '\0') return PASS_LOST;
        if (c == '2') {
            deleted_on_server(s.shown);
            continue;
        }
        report("Cannot delete on the server", s.shown, {}, reply_line().text);
        p.errors++;
        mark_kept(kept, p, s.dir);
    }
    return PASS_DONE;
}

// The components of a path, without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        size_t end = path.find('/');
        std::string_view part = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
}

// Whether the directory PWD named after the CWD to top ends the way top
// does (after its last ".."): everything deleted is found from it, so a
// server that names another directory gets no deletions at all.
bool names_the_top(std::string_view named, std::string_view top) {
    std::vector<std::string_view> want = components(top), got = components(named);
    size_t from = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (want[i] == "..") from = i + 1;
    size_t n = want.size() - from;
    if (n > got.size()) return false;
    for (size_t i = 0; i < n; i++)
        if (got[got.size() - n + i] != want[from + i]) return false;
    // An absolute top is the directory itself.
    return top.empty() || top[0] != '/' || from > 0 || got.size() == n;
}

// One pass over the tree: listed whole, then carried out (with -n only
// named). PASS_LOST when the connection was lost on the way; p.errors
// counts what went wrong otherwise.
int prune_once(prune_plan &p, const char *dir) {
    char top[PATH_ROOM + 2];
    if (tree_top_remote(dir, top, sizeof top) == -1) {
        report("Remote path too long, not listed", ftpinfo.remote_base);
        p.errors++;
        p.unlisted = true;
        return PASS_DONE;
    }
    p.shown_top = top;
    p.local_top = dir;
    // A relative top is found from where the login stands, as the files' were.
    if (session_at_home() == -1) return ftpinfo.session.end_run ? PASS_DONE : PASS_LOST;
    char c = exchange("CWD", top);
    if (c == '\0') return PASS_LOST;
    if (c != '2') {
        // Missing before any file made it: there is nothing in it to delete.
        if (ftpinfo.run->dry_run || walk_files_met() == 0) {
            dbg_print("No directory %s on the server: nothing to delete\n", top);
            return PASS_DONE;
        }
        report("Cannot enter the server's directory", top, {}, reply_line().text);
        p.errors++;
        p.unlisted = true;
        return PASS_DONE;
    }
    c = exchange("PWD");
    if (c == '\0') return PASS_LOST;
    char named[PATH_ROOM + 1];
    if (c != '2' || parse_pwd_reply(ftpinfo.replybuf, named, sizeof named) == -1 ||
        named[0] != '/' || !names_the_top(named, top)) {
        report("The server did not name its directory", top, {}, reply_line().text);
        p.errors++;
        p.unlisted = true;
        return PASS_DONE;
    }
    p.top = named;
    bool emptied = false;
    if (plan_dir(p, "", true, &emptied) == -1) return PASS_LOST;
    if (p.errors > 0) {
        p.unlisted = true;
        return PASS_DONE;
    }
    if (ftpinfo.run->dry_run) {
        for (const prune_step &s : p.steps)
            say("Would delete on the server: %s\n", escaped(s.shown).c_str());
        return PASS_DONE;
    }
    return carry_out(p);
}

} // namespace

int prune_tree(const char *dir, int errors) {
    if (!ftpinfo.run->delete_extras) return 0;
    if (errors > 0) {
        say_errf("Not deleting on the server: %s in this run\n", errors_text(errors).c_str());
        return -1;
    }
    int tries = ftpinfo.retries;
    for (;;) {
        prune_plan p;
        int r = prune_once(p, dir);
        if (ftpinfo.session.end_run)
            fatal_with(ftpinfo.session.end_text, ftpinfo.session.end_status);
        if (r == PASS_DONE) {
            // Refusals of single deletions were said one by one.
            if (p.unlisted)
                say_errf("Not deleting on the server: %s in this run\n",
                         errors_text(p.errors).c_str());
            return p.errors == 0 ? 0 : -1;
        }
        drop_kept_session();
        if (tries != -1 && --tries <= 0) {
            say_errf("Not all deletions on the server were made: the connection "
                     "was lost\n");
            return -1;
        }
        say_errf("Waiting to restart...\n");
        sleep_ms(restart_wait_ms());
    }
}

} // namespace dorv

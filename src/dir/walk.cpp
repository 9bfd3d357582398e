#include "console/console.h"
#include "console/screen.h"
#include "dir/dir.h"
#include "ftp/ftp.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace dorv {

// The path of the entry being walked. One buffer for the whole walk, not
// one per level: with paths as long as the system allows, a deep tree
// would otherwise need a stack of levels times the path limit.
static char walk_path[PATH_ROOM + 1];
// Where the path below the top directory begins in walk_path: what -x's
// patterns with a '/' are matched against.
static size_t walk_top;

// One directory on the walk's path, from the top directory down to the one
// being listed: a link back to any of them would repeat the walk forever.
struct walk_level {
    file_stat st;
    const walk_level *up;
};

static bool on_walk_path(const file_stat &st, const walk_level *level) {
    for (; level != nullptr; level = level->up)
        if (same_file(st, level->st)) return true;
    return false;
}

// The local path as it goes under the target directory, without its "."
// and ".." components and with '/' between the rest: "../photos" must land
// in <target>/photos, never above the target. -1 when it does not fit.
template <size_t N>
static int remote_part(std::string_view dir, char (&out)[N]) {
    out[0] = '\0';
    while (!dir.empty()) {
        size_t end = 0;
        while (end < dir.size() && !is_path_sep(dir[end]))
            end++;
        std::string_view part = dir.substr(0, end);
        bool sep = end < dir.size();
        dir.remove_prefix(end + (sep ? 1 : 0));
        if (part == "." || part == "..") continue;
        if (add_field(out, part) == -1) return -1;
        if (sep && add_field(out, "/") == -1) return -1;
    }
    return 0;
}

// Where the walk hands each regular file on, in walk order.
struct walk_to {
    walk_sink sink;
    void *context;
};
// Regular files the walk has handed on.
static size_t files_met = 0;

// Hands one regular file of the walk on; 0 when it arrived whole (or was
// taken on to be sent). dir is the directory part of walk_path as walked,
// next the name of the file that follows it there, or "".
static int walk_file(const walk_to &to, std::string_view dir, const char *name, int64_t size,
                     const char *next) {
    static char part[PATH_ROOM + 1];
    static char remote_dir[PATH_ROOM + 2];
    if (remote_part(dir, part) == -1 || set_field(remote_dir, ftpinfo.remote_base) == -1 ||
        add_field(remote_dir, part, PATH_ROOM) == -1) {
        say_errf("Remote path too long, passed over:%s\n", escaped(walk_path).c_str());
        return -1;
    }
    files_met++;
    screen_found(size);
    return to.sink(walk_item{walk_path, remote_dir, name, size, next}, to.context);
}

// The files of the walk one after the other, on this thread's session.
static int upload_here(const walk_item &f, void *) {
    set_field(ftpinfo.remote_dir, f.remote_dir);
    set_field(ftpinfo.local_file, f.local_file);
    ftpinfo.local_size = f.size;
    set_field(ftpinfo.remote_file, f.remote_file);
    ftpinfo.done = 0;
    ftpinfo.retries_left = ftpinfo.retries;
    return upload_walked_file(f.next_file);
}

// The name of the file the walk will hand on after the one it is at, when
// that comes next in the same directory (an entry the walk descends into,
// or cannot take, ends the look); "" when none does. prefix is the length
// of the directory part of walk_path. The name lives as long as the listing.
static const char *next_file_of(const dir_handle *listing, size_t prefix) {
    static char peek[PATH_ROOM + 1];
    for (const dir_node *n = listing->current; n != nullptr; n = n->next) {
        if (std::strcmp(n->name, ".") == 0 || std::strcmp(n->name, "..") == 0) continue;
        if (has_line_break(n->name)) continue;
        std::memcpy(peek, walk_path, prefix);
        peek[prefix] = '\0';
        file_stat st;
        if (add_field(peek, n->name) == -1) return "";
        if (excluded(n->name, peek + walk_top)) continue;
        if (path_stat(peek, &st) == -1) return "";
        if (st.kind == KIND_OTHER) continue;
        return st.kind == KIND_FILE ? n->name : "";
    }
    return "";
}

// Walks the directory walk_path holds (its first len characters); up is
// the directory's own level. The entries that could not be read and the
// files that did not arrive: 0 when all went well.
static int walk_dir(const walk_to &to, size_t len, const walk_level *up) {
    dir_handle *listing = dir_open(walk_path);
    if (listing == nullptr) {
        report("Error encountered but ignored during opendir:", walk_path, file_error_text());
        return 1;
    }
    size_t prefix = len;
    if (len == 0 || !is_path_sep(walk_path[len - 1])) {
        if (add_field(walk_path, "/") == -1) {
            dir_close(listing);
            say_errf("Path too long, passed over:%s/\n", escaped(walk_path).c_str());
            return 1;
        }
        prefix++;
    }
    if (up->up == nullptr) walk_top = prefix;
    std::string_view dir(walk_path, len);
    int errors = 0;
    while (dir_entry *e = dir_read(listing)) {
        walk_path[prefix] = '\0';
        dbg_print("Dir entry name: %s\n", dbg_name{e->d_name});
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (has_line_break(e->d_name)) {
            // It would split STOR, CWD or MKD into commands of its own.
            say_errf("Skipped a name with a line break in it: %s%s\n", escaped(walk_path).c_str(),
                     escaped(e->d_name).c_str());
            errors++;
            continue;
        }
        if (add_field(walk_path, e->d_name) == -1) {
            walk_path[prefix] = '\0';
            say_errf("Path too long, passed over:%s%s\n", escaped(walk_path).c_str(),
                     escaped(e->d_name).c_str());
            errors++;
            continue;
        }
        if (excluded(e->d_name, walk_path + walk_top)) {
            dbg_print("Left out: %s\n", dbg_name{walk_path});
            continue;
        }
        file_stat st;
        if (path_stat(walk_path, &st) == -1) {
            report("Error encountered but ignored during stat:", walk_path, file_error_text());
            errors++;
        } else if (st.kind == KIND_FILE) {
            const char *next = next_file_of(listing, prefix);
            if (walk_file(to, dir, e->d_name, st.size, next) == -1) errors++;
        } else if (st.kind == KIND_DIR) {
            if (on_walk_path(st, up)) {
                // Reached again through a link: walking it would never end.
                say_errf("Skipped a link back to a directory being walked:%s\n",
                         escaped(walk_path).c_str());
                continue;
            }
            walk_level level{st, up};
            errors += walk_dir(to, std::strlen(walk_path), &level);
        }
    }
    dir_close(listing);
    walk_path[len] = '\0';
    return errors;
}

int walk_tree(const char *dir, walk_sink sink, void *context) {
    if (set_field(walk_path, dir) == -1) {
        say_errf("Path too long, passed over:%s\n", escaped(dir).c_str());
        return 1;
    }
    files_met = 0;
    walk_level top{};
    if (path_stat(walk_path, &top.st) == -1) top.st = file_stat{};
    return walk_dir(walk_to{sink, context}, std::strlen(walk_path), &top);
}

size_t walk_files_met() {
    return files_met;
}

int tree_top_remote(const char *dir, char *out, size_t room) {
    static char part[PATH_ROOM + 1];
    if (room == 0 || remote_part(dir, part) == -1) return -1;
    std::string_view base(ftpinfo.remote_base);
    std::string_view rest(part);
    if (base.size() + rest.size() + 1 > room) return -1;
    std::memcpy(out, base.data(), base.size());
    std::memcpy(out + base.size(), rest.data(), rest.size());
    out[base.size() + rest.size()] = '\0';
    return 0;
}

int upload_dir(const char *dir) {
    int errors = walk_tree(dir, upload_here, nullptr);
    screen_walk_done();
    // The deletions go over the session the files went over.
    int pruned = prune_tree(dir, errors);
    end_session();
    return errors == 0 && pruned == 0 ? 0 : -1;
}

} // namespace dorv

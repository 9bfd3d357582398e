// Directory listing as a snapshot of names, and the tree walk.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string_view>

namespace dorv {

// Room for the shaped name and its "*" pattern: any path the system takes,
// with the few characters shaping and the pattern add.
constexpr size_t DIR_PATH_ROOM = PATH_LIMIT + 4;

struct dir_node {
    char *name;     // heap copy of one name, terminated
    dir_node *next; // the name after it, or null
};

struct dir_handle {
    int32_t count;     // entries returned so far
    dir_node *first;   // first name of the snapshot
    dir_node *current; // the name dir_read returns next
};

struct dir_entry {
    uint16_t d_ino;              // entry number: entries read before it, plus one
    uint16_t d_reclen;           // length of the name
    uint16_t d_namlen;           // length of the name
    char d_name[FIND_NAME_ROOM]; // the name
};

// Shapes a directory name (into shaped) and turns it into the search
// pattern (into out), both DIR_PATH_ROOM bytes; -1 when the pattern and its
// terminator would not fit. With windows_names, '\\' separates too and
// drive letters and network names are shaped; without, only '/' counts.
int dir_pattern(const char *name, char *shaped, char *out, bool windows_names = WINDOWS_NAMES);

// Reads every name of a directory at once; null when it is not a directory,
// cannot be read, the name does not fit, or memory runs out (file_error_text
// says which).
dir_handle *dir_open(const char *name);
// The next name of the snapshot, or null at its end.
dir_entry *dir_read(dir_handle *handle);
void dir_close(dir_handle *handle);

// --- what a directory upload leaves out -----------------------------------

constexpr int EXCLUDE_MAX = 256; // patterns a run may name

// Adds a pattern (kept by pointer: it must outlive the walk); -1 when the
// table is full.
int exclude_add(const char *pattern);
void exclude_clear();
// Whether the shell pattern (*, ?, [...] with ranges and ! or ^) matches
// the whole text. '*', '?' and brackets never match a separator. On POSIX
// '\\' makes the next character ordinary and case counts; with
// windows_names '\\' is a separator like '/', and ASCII case is folded.
bool pattern_match(std::string_view pattern, std::string_view text,
                   bool windows_names = WINDOWS_NAMES);
// Why the pattern can match no entry of a walk, in words for its user
// ("it is empty", "its \"[\" is not closed", ...); nullptr when it can
// match one. An unclosed '[' counts as such: it is far likelier a slip
// than the character itself, which "[[]" stands for.
const char *pattern_never_matches(std::string_view pattern, bool windows_names = WINDOWS_NAMES);
// Whether an entry is left out: a pattern with a separator in it is
// matched against rel, the entry's path below the top directory, any other
// against its name.
bool excluded(std::string_view name, std::string_view rel, bool windows_names = WINDOWS_NAMES);

// One regular file the walk met: the texts live until the next file.
struct walk_item {
    const char *local_file;  // its path as walked
    const char *remote_dir;  // the remote directory it goes to
    const char *remote_file; // its name there
    int64_t size;            // its size when the walk met it
    // The name of the file the walk hands on after this one, when that
    // comes next in the same directory (an entry the walk descends into,
    // or cannot read, ends the look); "" when none does.
    const char *next_file;
};
// Takes one file of the walk, with the context walk_tree was given; 0
// when it arrived whole (or was taken on to be sent), -1 when it failed.
using walk_sink = int (*)(const walk_item &file, void *context);

// Walks the tree below dir on this thread, depth first in listing order,
// handing every regular file to sink, with context, in that order; the
// number of entries that could not be read and files the sink did not
// take, 0 when all went well (the walk goes on regardless).
int walk_tree(const char *dir, walk_sink sink, void *context);
// Regular files the last walk handed on.
size_t walk_files_met();
// The server's directory that the files at the top of the tree below dir
// go to (the target, then dir as the walk repeats it), into out; -1 when
// it does not fit in room.
int tree_top_remote(const char *dir, char *out, size_t room);

// --delete, on this thread's session (logged in when none is open): once a
// directory upload of dir had no errors, every file below the tree's top
// on the server whose local counterpart is gone is deleted, then every
// directory that leaves empty; with errors, or when the server's listings
// cannot be had, nothing is deleted. With -n each deletion is only named.
// 0 when there was nothing to do or all of it was done, -1 otherwise (the
// reason written). Without --delete, 0 at once.
int prune_tree(const char *dir, int errors);

// Uploads every regular file below dir; 0 when all of them arrived whole
// and every entry could be read, -1 otherwise (the walk goes on regardless).
int upload_dir(const char *dir);

} // namespace dorv

/*
 * Copies all of a directory's names into a linked list when it is opened, then hands them out one
 * at a time. dir_open shapes the name through dir_pattern, checks that it is a directory and
 * closes the system search before it returns, so a recursive walk holds lists but no open
 * searches. dir_read moves a cursor along the list, and each handle needs one dir_close to free
 * it.
 */
#include "dir/dir.h"

#include "text/text.h"

#include <cstdlib>
#include <cstring>

namespace dorv {

int dir_pattern(const char *name, char *shaped, char *out, bool windows_names) {
    // Shaping adds at most two characters and the pattern at most two more,
    // so the work buffers cannot overrun once the name itself fits.
    static char work[DIR_PATH_ROOM + 8];
    static char pat[DIR_PATH_ROOM + 8];
    size_t n = std::strlen(name);
    if (n + 1 > DIR_PATH_ROOM) return -1;
    auto sep = [windows_names](char c) { return windows_names ? is_slash(c) : c == '/'; };
    std::memcpy(work, name, n + 1);
    bool network = windows_names && n >= 2 && sep(name[0]) && sep(name[1]);
    bool drive = windows_names; // ':' ends a drive name
    if (n == 0) {
        std::strcpy(work, ".");
    } else if (network) {
        if (!sep(work[n - 1])) std::strcat(work, "/");
    } else if (sep(work[n - 1]) && n > 1) {
        work[--n] = '\0';
        if (drive && work[n - 1] == ':') std::strcat(work, "/.");
    } else if (drive && work[n - 1] == ':') {
        std::strcat(work, ".");
    }

    std::strcpy(pat, work);
    n = std::strlen(pat);
    if (pat[n - 1] == '.' &&
        (n == 1 || (windows_names && (pat[n - 2] == '\\' || pat[n - 2] == ':')))) {
        pat[--n] = '\0';
    } else if (pat[n - 1] == '.' || (!network && !(n == 1 && sep(pat[0])))) {
        std::strcat(pat, "/");
    }
    std::strcat(pat, "*");
    // The pattern is never shorter than the shaped path, since a dropped dot is made up for by the
    // star, so this one check covers both outputs.
    if (std::strlen(pat) + 1 > DIR_PATH_ROOM) return -1;
    std::strcpy(shaped, work);
    std::strcpy(out, pat);
    return 0;
}

static void free_nodes(dir_node *node) {
    while (node != nullptr) {
        dir_node *next = node->next;
        std::free(node->name);
        std::free(node);
        node = next;
    }
}

// Appends one name to the snapshot; -1 when memory runs out.
static int append_name(dir_handle *h, dir_node **tail, const char *name) {
    dir_node *node = static_cast<dir_node *>(std::malloc(sizeof(dir_node)));
    if (node == nullptr) return -1;
    size_t len = std::strlen(name) + 1;
    node->name = static_cast<char *>(std::malloc(len));
    node->next = nullptr;
    if (node->name == nullptr) {
        // Not linked yet, so the caller's free_nodes would miss this node.
        std::free(node);
        return -1;
    }
    std::memcpy(node->name, name, len);
    if (*tail)
        (*tail)->next = node;
    else
        h->first = node;
    *tail = node;
    return 0;
}

dir_handle *dir_open(const char *name) {
    // Static: with the system's path limit these are too big for a stack
    // that a deep walk already uses; dir_open calls never overlap.
    static char shaped[DIR_PATH_ROOM];
    static char path[DIR_PATH_ROOM];
    if (dir_pattern(name, shaped, path) == -1) {
        file_error_set(FILE_NAME_TOO_LONG);
        return nullptr;
    }
    file_stat st;
    if (path_stat(shaped, &st) == -1) return nullptr;
    if (st.kind != KIND_DIR) {
        file_error_set(FILE_NOT_A_DIRECTORY);
        return nullptr;
    }
    dir_handle *h = static_cast<dir_handle *>(std::malloc(sizeof(dir_handle)));
    if (h == nullptr) {
        file_error_set(FILE_NO_MEMORY);
        return nullptr;
    }
    h->count = 0;
    h->first = h->current = nullptr;

    static find_data found; // the search's one record, used only here
    intptr_t search = find_first(path, &found);
    if (search == FIND_FAILED) {
        std::free(h);
        return nullptr;
    }
    // Not an error: the handle stays empty, and the first dir_read returns null.
    if (search == -1) return h;
    dir_node *tail = nullptr;
    do {
        if (append_name(h, &tail, found.name) == -1) {
            file_error_set(FILE_NO_MEMORY);
            find_close(search);
            free_nodes(h->first);
            std::free(h);
            return nullptr;
        }
    } while (find_next(search, &found) == 0);
    find_close(search);
    h->current = h->first;
    return h;
}

dir_entry *dir_read(dir_handle *handle) {
    static dir_entry entry; // overwritten by every call
    dir_node *node = handle->current;
    if (node == nullptr) return nullptr;
    size_t len = std::strlen(node->name);
    // A longer name is cut to fit with its terminator.
    if (len >= sizeof entry.d_name) len = sizeof entry.d_name - 1;
    std::memcpy(entry.d_name, node->name, len);
    entry.d_name[len] = '\0';
    entry.d_reclen = entry.d_namlen = static_cast<uint16_t>(len);
    // The position in the list, counted from 1; being 16 bits wide, it wraps to 0 at entry 65536.
    entry.d_ino = static_cast<uint16_t>(handle->count + 1);
    // The cursor moves on before the entry is used: note_next_file looks ahead from current and
    // must not meet the same file again.
    handle->current = node->next;
    handle->count++;
    return &entry;
}

void dir_close(dir_handle *handle) {
    if (handle == nullptr) return;
    free_nodes(handle->first);
    std::free(handle);
}

} // namespace dorv

#include "console/console.h"
#include "dir/dir.h"
#include "ftp/ftp.h"
#include "main/ftpinfo.h"

#include <cstdio>
#include <cstring>

namespace dorv {

// The local path as it goes under the target directory, without its "."
// and ".." components: "../photos" must land in <target>/photos, never
// above the target.
static void remote_part(const char *dir, char *out, size_t room) {
    size_t o = 0;
    for (const char *p = dir; *p;) {
        const char *end = std::strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        size_t step = len + (end ? 1 : 0); // the component and its '/'
        bool dots = (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.');
        if (!dots) {
            size_t take = step < room - 1 - o ? step : room - 1 - o;
            std::memcpy(out + o, p, take);
            o += take;
        }
        p += step;
    }
    out[o] = '\0';
}

// Uploads one regular file of the walk; 0 when it arrived whole.
static int walk_file(const char *dir, const char *path, const char *name, int64_t size) {
    set_field(ftpinfo.local_file, path, PATH_ROOM);
    ftpinfo.local_size = size;
    set_field(ftpinfo.remote_file, name, PATH_ROOM);
    char part[PATH_ROOM + 1];
    remote_part(dir, part, sizeof part);
    set_field(ftpinfo.remote_dir, ftpinfo.remote_base, PATH_ROOM);
    add_field(ftpinfo.remote_dir, part, PATH_ROOM);
    ftpinfo.done = 0;
    ftpinfo.retries_left = ftpinfo.retries;
    upload_file();
    sleep_ms(static_cast<uint32_t>(ftpinfo.file_pause_ms));
    return ftpinfo.done ? 0 : -1;
}

int upload_dir(const char *dir) {
    char tmpbuf[PATH_ROOM] = "";
    char fname[PATH_ROOM] = "";
    set_field(tmpbuf, dir);
    size_t n = std::strlen(tmpbuf);
    if (n == 0 || tmpbuf[n - 1] != '/') add_field(tmpbuf, "/");

    dir_handle *listing = opendir(dir);
    if (listing == nullptr) {
        std::fprintf(stderr, "Error encountered but ignored during opendir:%s\n", dir);
        return -1;
    }
    int result = 0;
    while (dir_entry *e = readdir(listing)) {
        dbg_print("Dir entry name: %s\n", e->d_name);
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (has_line_break(e->d_name)) {
            // It would split STOR, CWD or MKD into commands of its own.
            std::fprintf(stderr, "Skipped a name with a line break in it:%s%s\n", tmpbuf,
                         e->d_name);
            result = -1;
            continue;
        }
        set_field(fname, tmpbuf);
        add_field(fname, e->d_name);
        file_stat st;
        if (path_stat(fname, &st) == -1) {
            std::fprintf(stderr, "Error encountered but ignored during stat:%s\n", fname);
            result = -1;
        } else if (st.kind == KIND_FILE) {
            if (walk_file(dir, fname, e->d_name, st.size) == -1) result = -1;
        } else if (st.kind == KIND_DIR) {
            if (upload_dir(fname) == -1) result = -1;
        }
    }
    closedir(listing);
    return result;
}

} // namespace dorv

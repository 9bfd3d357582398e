/*
 * Keeps one spelling per directory by cutting final slashes on storing and on looking up, so
 * "a/b//" once added is found as "a/b".
 */
#include "state/dir_set.h"

namespace dorv {

// "a/b/" and "a/b" lead to the same place.
std::string_view dir_set_key(std::string_view dir) {
    // Stopping at one character keeps the root: "//" becomes "/", not empty.
    while (dir.size() > 1 && dir.back() == '/')
        dir.remove_suffix(1);
    return dir;
}

void dir_set_add(dir_set *s, std::string_view dir) {
    if (s == nullptr) return;
    std::lock_guard<std::mutex> hold(s->lock);
    s->dirs.emplace(dir_set_key(dir));
}

bool dir_set_has(dir_set *s, std::string_view dir) {
    if (s == nullptr) return false;
    std::lock_guard<std::mutex> hold(s->lock);
    return s->dirs.find(dir_set_key(dir)) != s->dirs.end();
}

} // namespace dorv

#include "state/dir_set.h"

namespace dorv {

// "a/b/" and "a/b" lead to the same place; "/" stays itself.
static std::string_view without_final_slash(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.remove_suffix(1);
    return dir;
}

void dir_set_add(dir_set *s, std::string_view dir) {
    if (s == nullptr) return;
    std::lock_guard<std::mutex> hold(s->lock);
    s->dirs.emplace(without_final_slash(dir));
}

bool dir_set_has(dir_set *s, std::string_view dir) {
    if (s == nullptr) return false;
    std::lock_guard<std::mutex> hold(s->lock);
    return s->dirs.find(without_final_slash(dir)) != s->dirs.end();
}

} // namespace dorv

// The remote directories the sessions of one run have stood in, as their
// files name them: a session going to one of them later can send its CWD
// together with the commands that follow, as it is all but sure to be
// taken. Shared by sessions side by side; each call takes the lock.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace dorv {

struct dir_set {
    std::mutex lock;
    std::set<std::string, std::less<>> dirs; // each without its final '/'
};

// A directory as the set keeps it: without its final '/' ("/" stays itself).
std::string_view dir_set_key(std::string_view dir);
// Both take a null set as an empty one that keeps nothing.
void dir_set_add(dir_set *s, std::string_view dir);
bool dir_set_has(dir_set *s, std::string_view dir);

} // namespace dorv

#include "state/remote_listing.h"

#include <algorithm>
#include <cstring>

namespace dorv {

int listing_add(remote_listing &l, std::string_view name, int64_t size, int64_t mtime_ms) {
    if (name.size() > LISTING_BLOCK) return -1;
    if (l.block_room - l.block_used < name.size()) {
        size_t room =
            l.blocks.empty() ? LISTING_BLOCK_FIRST : std::min(2 * l.block_room, LISTING_BLOCK);
        room = std::max(room, name.size());
        l.blocks.emplace_back(new char[room]);
        l.block_room = room;
        l.block_used = 0;
        l.bytes += room;
    }
    char *at = l.blocks.back().get() + l.block_used;
    std::memcpy(at, name.data(), name.size());
    l.block_used += name.size();
    l.files.push_back({at, static_cast<uint32_t>(name.size()), size, mtime_ms});
    l.bytes += sizeof(listed_file);
    return 0;
}

static std::string_view name_of(const listed_file &f) {
    return {f.name, f.name_len};
}

void listing_seal(remote_listing &l) {
    // Stable: of a name listed twice, the first stays first, as a walk
    // through the listing in its own order would have found it.
    std::stable_sort(
        l.files.begin(), l.files.end(),
        [](const listed_file &a, const listed_file &b) { return name_of(a) < name_of(b); });
}

const listed_file *listing_find(const remote_listing &l, std::string_view name) {
    auto at =
        std::lower_bound(l.files.begin(), l.files.end(), name,
                         [](const listed_file &f, std::string_view n) { return name_of(f) < n; });
    if (at == l.files.end() || name_of(*at) != name) return nullptr;
    return &*at;
}

static auto find_kept(listing_set &s, std::string_view dir) {
    return std::find_if(s.kept.begin(), s.kept.end(),
                        [dir](const auto &l) { return l->dir == dir; });
}

static bool is_underway(const listing_set &s, std::string_view dir) {
    return std::find(s.underway.begin(), s.underway.end(), dir) != s.underway.end();
}

static void end_underway(listing_set &s, std::string_view dir, size_t charged) {
    auto at = std::find(s.underway.begin(), s.underway.end(), dir);
    if (at != s.underway.end()) s.underway.erase(at);
    s.underway_bytes -= std::min(charged, s.underway_bytes);
}

static void let_oldest_go(listing_set &s) {
    s.kept_bytes -= std::min(s.kept.front()->bytes, s.kept_bytes);
    s.kept.pop_front();
}

std::shared_ptr<const remote_listing> listing_get(listing_set &s, std::string_view dir) {
    std::unique_lock<std::mutex> hold(s.lock);
    // The session making it ends that in bounded time, whatever the server
    // does: every wait of its own ends.
    s.changed.wait(hold, [&] { return !is_underway(s, dir); });
    auto at = find_kept(s, dir);
    if (at != s.kept.end()) return *at;
    s.underway.emplace_back(dir);
    return nullptr;
}

bool listing_charge(listing_set &s, size_t bytes) {
    std::lock_guard<std::mutex> hold(s.lock);
    while (!s.kept.empty() && s.kept_bytes + s.underway_bytes + bytes > LISTING_BUDGET)
        let_oldest_go(s);
    if (s.kept_bytes + s.underway_bytes + bytes > LISTING_BUDGET) return false;
    s.underway_bytes += bytes;
    return true;
}

void listing_put(listing_set &s, std::shared_ptr<const remote_listing> l, size_t charged) {
    std::lock_guard<std::mutex> hold(s.lock);
    end_underway(s, l->dir, charged);
    auto at = find_kept(s, l->dir);
    if (at != s.kept.end()) {
        s.kept_bytes -= std::min((*at)->bytes, s.kept_bytes);
        s.kept.erase(at);
    }
    while (!s.kept.empty() && (s.kept.size() >= LISTINGS_KEPT ||
                               s.kept_bytes + s.underway_bytes + l->bytes > LISTING_BUDGET))
        let_oldest_go(s);
    s.kept_bytes += l->bytes;
    s.kept.push_back(std::move(l));
    s.changed.notify_all();
}

void listing_give_up(listing_set &s, std::string_view dir, size_t charged) {
    std::lock_guard<std::mutex> hold(s.lock);
    end_underway(s, dir, charged);
    s.changed.notify_all();
}

void listing_clear(listing_set &s) {
    std::lock_guard<std::mutex> hold(s.lock);
    s.kept.clear();
    s.kept_bytes = 0;
}

} // namespace dorv

#include "state/remote_listing.h"

#include <algorithm>
#include <cstring>

namespace dorv {

// Where a name is: a block's number and a place in it, in 32 bits.
constexpr size_t BLOCKS_MAX = 65536;
static_assert(LISTING_BLOCK <= 65536, "a place in a block must fit in 16 bits");

// A time told to the minute or the day is a whole number of minutes: the
// milliseconds under the minute say which, and no entry grows for it.
static int64_t minute_rest(int64_t ms) {
    int64_t r = ms % 60000;
    return r < 0 ? r + 60000 : r;
}

int listing_add(remote_listing &l, std::string_view name, int64_t size, int64_t mtime_ms,
                int span_min) {
    if (name.size() > LISTING_BLOCK) return -1;
    if (span_min != 0 && mtime_ms >= 0)
        mtime_ms = mtime_ms - minute_rest(mtime_ms) + (span_min == 1 ? 1 : 2);
    // A full block takes nothing more, not even an empty name: a place in
    // it must stay below 65536.
    if (l.block_room - l.block_used < std::max<size_t>(name.size(), 1)) {
        size_t room =
            l.blocks.empty() ? LISTING_BLOCK_FIRST : std::min(2 * l.block_room, LISTING_BLOCK);
        room = std::max(room, name.size());
        if (l.blocks.size() == BLOCKS_MAX) return -1;
        l.blocks.emplace_back(new char[room]);
        l.block_room = room;
        l.block_used = 0;
        l.bytes += room;
    }
    std::memcpy(l.blocks.back().get() + l.block_used, name.data(), name.size());
    auto at = static_cast<uint32_t>(((l.blocks.size() - 1) << 16) | l.block_used);
    l.block_used += name.size();
    l.files.push_back({at, static_cast<uint32_t>(name.size()), size, mtime_ms});
    l.bytes += sizeof(listed_file);
    return 0;
}

int64_t listed_time(const remote_listing &l, const listed_file &f, int *span_min) {
    *span_min = 0;
    if (!l.by_list || f.mtime_ms < 0) return f.mtime_ms;
    int64_t r = minute_rest(f.mtime_ms);
    *span_min = r == 1 ? 1 : 24 * 60;
    return f.mtime_ms - r;
}

std::string_view listed_name(const remote_listing &l, const listed_file &f) {
    return {l.blocks[f.name_at >> 16].get() + (f.name_at & 0xffff), f.name_len};
}

void listing_seal(remote_listing &l) {
    // Others may read it once sealed: sorting again would write it.
    if (l.sealed) return;
    l.sealed = true;
    // Of a name listed twice, the first stays first, as a walk through the
    // listing in its own order would have found it: names are stored in
    // the order listed, so where a name is tells. (A stable sort would
    // need a copy of all the entries for a moment.)
    std::sort(l.files.begin(), l.files.end(), [&l](const listed_file &a, const listed_file &b) {
        std::string_view x = listed_name(l, a), y = listed_name(l, b);
        return x < y || (x == y && a.name_at < b.name_at);
    });
}

const listed_file *listing_find(const remote_listing &l, std::string_view name) {
    auto at = std::lower_bound(
        l.files.begin(), l.files.end(), name,
        [&l](const listed_file &f, std::string_view n) { return listed_name(l, f) < n; });
    if (at == l.files.end() || listed_name(l, *at) != name) return nullptr;
    return &*at;
}

static auto find_kept(listing_set &s, std::string_view dir) {
    return std::find_if(s.kept.begin(), s.kept.end(),
                        [dir](const auto &l) { return l->dir == dir; });
}

static bool is_underway(const listing_set &s, std::string_view dir) {
    return std::find(s.underway.begin(), s.underway.end(), dir) != s.underway.end();
}

static auto find_read_whole(listing_set &s, std::string_view dir) {
    return std::find_if(s.read_whole.begin(), s.read_whole.end(),
                        [dir](const auto &l) { return l->dir == dir; });
}

static void end_underway(listing_set &s, std::string_view dir, size_t charged) {
    auto at = std::find(s.underway.begin(), s.underway.end(), dir);
    if (at != s.underway.end()) s.underway.erase(at);
    auto whole = find_read_whole(s, dir);
    if (whole != s.read_whole.end()) s.read_whole.erase(whole);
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

listing_found listing_get_early(listing_set &s, std::string_view dir,
                                std::shared_ptr<const remote_listing> &out) {
    std::unique_lock<std::mutex> hold(s.lock);
    // As in listing_get: the session making it ends that in bounded time.
    s.changed.wait(hold, [&] {
        return !is_underway(s, dir) || find_read_whole(s, dir) != s.read_whole.end();
    });
    if (is_underway(s, dir)) {
        out = *find_read_whole(s, dir);
        return LISTING_READ_WHOLE;
    }
    auto at = find_kept(s, dir);
    if (at != s.kept.end()) {
        out = *at;
        return LISTING_KEPT;
    }
    s.underway.emplace_back(dir);
    out = nullptr;
    return LISTING_TO_MAKE;
}

void listing_read_whole(listing_set &s, std::shared_ptr<const remote_listing> l) {
    std::lock_guard<std::mutex> hold(s.lock);
    s.read_whole.push_back(std::move(l));
    s.changed.notify_all();
}

std::shared_ptr<const remote_listing> listing_peek(listing_set &s, std::string_view dir) {
    std::lock_guard<std::mutex> hold(s.lock);
    auto at = find_kept(s, dir);
    return at != s.kept.end() ? *at : nullptr;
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

// "a/b/" and "a/b" are one directory.
static std::string_view without_final_slash(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.remove_suffix(1);
    return dir;
}

// Whether dir or one on its way down is in the set: "a" or "a/b" of
// "a/b/c" ("a/" of "a//b" is "a"). The lock is the caller's.
static bool made_at_or_above(const listing_set &s, std::string_view dir) {
    if (s.made.empty()) return false;
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        if (s.made.find(without_final_slash(dir.substr(0, at))) != s.made.end()) return true;
    }
    return false;
}

void listing_note_made(listing_set &s, std::string_view dir) {
    dir = without_final_slash(dir);
    if (dir.empty()) return;
    std::lock_guard<std::mutex> hold(s.lock);
    // One below a directory made already says nothing more: a first run
    // of any tree keeps only the top of what it made.
    if (!made_at_or_above(s, dir)) s.made.emplace(dir);
}

bool listing_made_by_run(listing_set &s, std::string_view dir) {
    dir = without_final_slash(dir);
    std::lock_guard<std::mutex> hold(s.lock);
    return made_at_or_above(s, dir);
}

void listing_clear(listing_set &s) {
    std::lock_guard<std::mutex> hold(s.lock);
    s.kept.clear();
    s.kept_bytes = 0;
    s.list_decided = s.list_undecided = 0;
    s.made.clear();
}

void listing_note_judged(listing_set &s, bool decided) {
    std::lock_guard<std::mutex> hold(s.lock);
    (decided ? s.list_decided : s.list_undecided)++;
}

bool listing_by_list_helps(listing_set &s) {
    std::lock_guard<std::mutex> hold(s.lock);
    return s.list_decided > 0 || s.list_undecided < LISTS_UNDECIDED_MAX;
}

} // namespace dorv

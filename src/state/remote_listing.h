// The files of server directories as their listings named them, and the
// run's few most recent listings, shared by its sessions: one listing of a
// directory serves every session whose files go there, and however large
// the directories, what is kept stays within one budget.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// One file of a listing; its name is in the listing's blocks (listed_name).
struct listed_file {
    uint32_t name_at; // the block's number times 65536, plus where in it
    uint32_t name_len;
    int64_t size;     // -1: not given
    int64_t mtime_ms; // -1: not given; in a listing by LIST, see listed_time
};

// The names of a listing live in blocks, each filled before the next is
// made: no name is ever copied again as the listing grows, and a listing
// costs its names and entries, never twice that. The first blocks are
// small, for the many small directories.
constexpr size_t LISTING_BLOCK_FIRST = 4 * 1024;
constexpr size_t LISTING_BLOCK = 64 * 1024;

// One directory's files. Filled with listing_add, then listing_seal; after
// that it is only read, by any number of sessions at once.
struct remote_listing {
    std::string dir;               // the remote directory it was listed for
    bool usable = false;           // false: it could not be listed (ask file by file)
    bool by_list = false;          // told by LIST: times to the minute, in its own zone
    bool sealed = false;           // sorted: from then on only read
    std::deque<listed_file> files; // sorted by name once sealed
    std::vector<std::unique_ptr<char[]>> blocks; // the names, one after another
    size_t block_room = 0;                       // the last block's size
    size_t block_used = 0;                       // bytes taken in it
    size_t bytes = 0;                            // what the names and entries cost
};

// Adds a file; -1 when its name is longer than a block, or no block is
// left. A listing by LIST tells a time to the minute or to the day: its
// span_min (1 or 1440; 0 for an exact time) is kept with it.
int listing_add(remote_listing &l, std::string_view name, int64_t size, int64_t mtime_ms,
                int span_min = 0);
// The time of a file of a listing, -1 when not given; in *span_min how
// many minutes from it the time lies within (0: that time).
int64_t listed_time(const remote_listing &l, const listed_file &f, int *span_min);
// Sorts the files by name for listing_find (once); of names listed twice
// the first one listed is found.
void listing_seal(remote_listing &l);
// The file of that name in a sealed listing, or null.
const listed_file *listing_find(const remote_listing &l, std::string_view name);
// The name of one of the listing's files.
std::string_view listed_name(const remote_listing &l, const listed_file &f);

// What the run keeps at most: this many listings, and names and entries
// worth this many bytes in all. A listing that would not fit even alone is
// not kept; its files are then asked about one by one.
constexpr size_t LISTINGS_KEPT = 32;
constexpr size_t LISTING_BUDGET = 6u << 20;

// The run's listings. Every field is the lock's.
struct listing_set {
    std::mutex lock;
    std::condition_variable changed;                        // a listing came, or its making failed
    std::deque<std::shared_ptr<const remote_listing>> kept; // the oldest first
    std::vector<std::string> underway;                      // directories a session is listing now
    // Listings underway whose data has all come, sealed, their final reply
    // not read yet: what the directory holds, unless that reply fails it.
    std::vector<std::shared_ptr<const remote_listing>> read_whole;
    size_t kept_bytes = 0;     // what the kept listings cost
    size_t underway_bytes = 0; // what the listings being made cost so far
    // Of the copies judged from listings by LIST once the server's zone was
    // known: how many a listing decided, how many it left to be asked about.
    size_t list_decided = 0;
    size_t list_undecided = 0;
    // Directories this run made (MKD answered 257), each without its final
    // '/': what lies in them or below them is what the run put there.
    std::set<std::string, std::less<>> made;
};

// The listing of dir, waiting while another session makes it. Null when
// there is none: the caller is then the one to make it, and must end that
// with listing_put or listing_give_up.
std::shared_ptr<const remote_listing> listing_get(listing_set &s, std::string_view dir);
// What listing_get_early found.
enum listing_found {
    LISTING_KEPT,       // the listing, kept
    LISTING_TO_MAKE,    // none: the caller makes it, as after listing_get
    LISTING_READ_WHOLE, // another session has read all of it, its final reply
                        // not yet: listing_get waits for the listing itself
};
// As listing_get, but it ends as soon as the session making dir's listing
// has read all its data, with that data in out.
listing_found listing_get_early(listing_set &s, std::string_view dir,
                                std::shared_ptr<const remote_listing> &out);
// The caller making dir's listing has read all its data into l, sealed.
void listing_read_whole(listing_set &s, std::shared_ptr<const remote_listing> l);
// The listing of dir if one is kept, without waiting for one being made
// and without taking the making of it on.
std::shared_ptr<const remote_listing> listing_peek(listing_set &s, std::string_view dir);
// A listing being made grows by bytes; false when the budget cannot hold
// it even with every kept listing let go: the caller stops and gives up.
bool listing_charge(listing_set &s, size_t bytes);
// The listing made by the caller, charged so far with charged bytes, is
// kept (at what it costs now: a listing given up holds nothing) and handed
// to those waiting; the oldest ones go to make room.
void listing_put(listing_set &s, std::shared_ptr<const remote_listing> l, size_t charged);
// The caller could not make dir's listing (its charge so far is given
// back): another session may try.
void listing_give_up(listing_set &s, std::string_view dir, size_t charged);
// The run made dir on the server.
void listing_note_made(listing_set &s, std::string_view dir);
// Whether dir is one the run made, or lies below one: it held no copy of
// a file when it was made, so it holds none but the run's own, and no
// listing of it needs asking for.
bool listing_made_by_run(listing_set &s, std::string_view dir);
// Forgets every kept listing, what listings by LIST decided, and the
// directories made.
void listing_clear(listing_set &s);
// Counts a judgement from a listing by LIST with the server's zone known.
void listing_note_judged(listing_set &s, bool decided);
// Whether listings by LIST are still worth making: not once they have
// left LISTS_UNDECIDED_MAX copies undecided and decided none (copies that
// carry the local files' own times to the second: only MDTM tells them).
constexpr size_t LISTS_UNDECIDED_MAX = 8;
bool listing_by_list_helps(listing_set &s);

} // namespace dorv

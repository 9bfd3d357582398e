#include "state/remote_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

using namespace dorv;

namespace {

std::shared_ptr<remote_listing> listing_of(const std::string &dir,
                                           const std::vector<std::string> &names) {
    auto l = std::make_shared<remote_listing>();
    l->dir = dir;
    l->usable = true;
    int64_t n = 0;
    for (const auto &name : names) {
        EXPECT_EQ(listing_add(*l, name, n, 1000 * n), 0) << name;
        n++;
    }
    listing_seal(*l);
    return l;
}

TEST(RemoteListing, FindsEveryNameAndNothingElse) {
    // Names that share beginnings, differ in case only, hold blanks, and a
    // prefix of another: a lookup must take the whole name, as it is.
    std::vector<std::string> names = {"b.txt", "a", "ab", "A", "my file", "a b", "zz", "", "b"};
    auto l = listing_of("d/", names);
    for (size_t i = 0; i < names.size(); i++) {
        const listed_file *f = listing_find(*l, names[i]);
        ASSERT_NE(f, nullptr) << names[i];
        EXPECT_EQ(listed_name(*l, *f), names[i]);
        EXPECT_EQ(f->size, static_cast<int64_t>(i)) << names[i];
        EXPECT_EQ(f->mtime_ms, static_cast<int64_t>(1000 * i)) << names[i];
    }
    for (const char *absent : {"a.", "B", "b.tx", "my", "zzz", " a"})
        EXPECT_EQ(listing_find(*l, absent), nullptr) << absent;
    EXPECT_EQ(listing_find(*listing_of("e/", {}), "a"), nullptr);
}

TEST(RemoteListing, ANameListedTwiceIsFoundAsFirstListed) {
    auto l = listing_of("d/", {"x", "dup", "y", "dup", "dup"});
    const listed_file *f = listing_find(*l, "dup");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 1);
}

TEST(RemoteListing, NamesStayPutAsTheListingGrows) {
    // Enough names for many blocks, one as long as a block can take and an
    // empty one right after it: every
    // name must still read back whole once the listing has grown past it.
    std::vector<std::string> names;
    names.push_back(std::string(LISTING_BLOCK, 'L'));
    names.push_back(""); // after a full block
    for (int i = 0; i < 30000; i++)
        names.push_back("file-" + std::to_string(i) + ".dat");
    auto l = listing_of("d/", names);
    for (const auto &name : names) {
        const listed_file *f = listing_find(*l, name);
        ASSERT_NE(f, nullptr) << name.substr(0, 20);
        ASSERT_EQ(listed_name(*l, *f), name);
    }
    EXPECT_EQ(listing_add(*l, std::string(LISTING_BLOCK + 1, 'x'), 0, 0), -1);
    // Its cost is its names and entries, not twice that.
    size_t names_bytes = 0;
    for (const auto &n : names)
        names_bytes += n.size();
    EXPECT_LT(l->bytes, names_bytes + names.size() * sizeof(listed_file) + 2 * LISTING_BLOCK);
}

// The lookups of a directory's files must cost about as much per file
// however large the directory: each file once looked up in a listing of
// all of them, at two sizes 32 times apart. Linear work gives about 32
// times the cost (some 50 with the sort's log and the larger one's cache
// misses), one that walks the listing per file 1024 times, so a bound of
// 250 leaves a factor of four either side. The cost is the thread's own
// CPU time, which a loaded machine's other work does not add to; should a
// slow spell still fall on the large one, runs of the two sizes take
// turns again, up to three times, and the best of each counts.
TEST(RemoteListing, LookupsOfAWholeDirectoryGrowLinearly) {
    auto cpu_us = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    auto cost_us = [&](int n) {
        std::vector<std::string> names;
        for (int i = 0; i < n; i++)
            names.push_back("f" + std::to_string((i * 7919) % n) + ".bin");
        double t0 = cpu_us();
        auto l = listing_of("d/", names);
        size_t found = 0;
        for (const auto &name : names)
            found += listing_find(*l, name) != nullptr;
        EXPECT_EQ(found, names.size());
        return cpu_us() - t0;
    };
    const double bound = 250.0;
    double small = 1e18, large = 1e18;
    for (int run = 0; run < 3 && (run == 0 || large / small >= bound); run++) {
        small = std::min(small, cost_us(1000));
        large = std::min(large, cost_us(32000));
    }
    EXPECT_LT(large / small, bound) << "1000 files: " << small << " us, 32000: " << large << " us";
}

TEST(ListingSet, OneSessionListsWhileTheOthersWaitForIt) {
    listing_set s;
    ASSERT_EQ(listing_get(s, "d/"), nullptr); // this caller's to make
    std::atomic<int> got{0};
    std::vector<std::thread> others;
    for (int i = 0; i < 4; i++)
        others.emplace_back([&] {
            auto l = listing_get(s, "d/");
            if (l != nullptr && listing_find(*l, "a") != nullptr) got++;
        });
    // Another directory is not held up by this one.
    EXPECT_EQ(listing_get(s, "e/"), nullptr);
    listing_give_up(s, "e/", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), 0);
    auto l = listing_of("d/", {"a"});
    ASSERT_TRUE(listing_charge(s, l->bytes));
    listing_put(s, l, l->bytes);
    for (auto &t : others)
        t.join();
    EXPECT_EQ(got.load(), 4);
    EXPECT_EQ(s.underway_bytes, 0u);
    EXPECT_EQ(s.kept_bytes, l->bytes);
}

TEST(ListingSet, AListingGivenUpIsLeftToTheNextOne) {
    listing_set s;
    ASSERT_EQ(listing_get(s, "d/"), nullptr);
    ASSERT_TRUE(listing_charge(s, 1000));
    std::shared_ptr<const remote_listing> second = std::make_shared<remote_listing>();
    std::thread other([&] { second = listing_get(s, "d/"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listing_give_up(s, "d/", 1000);
    other.join();
    EXPECT_EQ(second, nullptr); // the waiting one makes it now
    EXPECT_EQ(s.underway_bytes, 0u);
    listing_give_up(s, "d/", 0);
}

TEST(ListingSet, WhatIsKeptStaysWithinItsCountAndBudget) {
    listing_set s;
    // More small listings than are kept: the oldest go first.
    for (size_t i = 0; i < LISTINGS_KEPT + 3; i++) {
        std::string dir = "d" + std::to_string(i) + "/";
        ASSERT_EQ(listing_get(s, dir), nullptr);
        auto l = listing_of(dir, {"a", "b"});
        ASSERT_TRUE(listing_charge(s, l->bytes));
        listing_put(s, l, l->bytes);
    }
    EXPECT_EQ(s.kept.size(), LISTINGS_KEPT);
    EXPECT_EQ(s.kept.front()->dir, "d3/");
    EXPECT_NE(listing_get(s, "d3/"), nullptr);
    ASSERT_EQ(listing_get(s, "d0/"), nullptr);
    listing_give_up(s, "d0/", 0);

    // A large one lets the kept ones go to make room; one larger than the
    // whole budget is refused, and nothing stays charged for it.
    ASSERT_EQ(listing_get(s, "big/"), nullptr);
    ASSERT_TRUE(listing_charge(s, LISTING_BUDGET - 100));
    EXPECT_LE(s.kept_bytes + s.underway_bytes, LISTING_BUDGET);
    EXPECT_FALSE(listing_charge(s, 200));
    EXPECT_TRUE(s.kept.empty());
    auto gone = std::make_shared<remote_listing>();
    gone->dir = "big/"; // given up: kept as unusable, costing nothing
    listing_put(s, gone, LISTING_BUDGET - 100);
    EXPECT_EQ(s.underway_bytes, 0u);
    EXPECT_EQ(s.kept_bytes, 0u);
    auto again = listing_get(s, "big/");
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->usable);
}

} // namespace

// A directory the run made holds only what the run puts there, and so
// does every one below it; one beside it, or above it, or whose name only
// begins with its name, is not known that way.
TEST(ListingSet, MadeDirectoriesAndWhatLiesBelowThem) {
    listing_set s;
    EXPECT_FALSE(listing_made_by_run(s, "up/tree"));
    listing_note_made(s, "up/tree/");
    listing_note_made(s, "/abs/x");
    struct {
        const char *dir;
        bool made;
    } cases[] = {
        {"up/tree", true},
        {"up/tree/", true},
        {"up/tree/a", true},
        {"up/tree//a/b/", true},
        {"up", false},
        {"up/", false},
        {"up/treehouse", false},
        {"up/tre", false},
        {"other/up/tree", false},
        {"/abs/x/y", true},
        {"/abs", false},
        {"abs/x", false},
        {"", false},
        {"/", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(listing_made_by_run(s, c.dir), c.made) << c.dir;
    // What lies below a made directory adds nothing to keep.
    listing_note_made(s, "up/tree/a");
    listing_note_made(s, "up/tree/a/b/");
    EXPECT_EQ(s.made.size(), 2u);
    listing_note_made(s, "up/other");
    EXPECT_EQ(s.made.size(), 3u);
    EXPECT_TRUE(listing_made_by_run(s, "up/other/x"));
    listing_clear(s);
    EXPECT_FALSE(listing_made_by_run(s, "up/tree/a"));
}

// A session waiting for another's listing may learn what it holds as soon
// as its data has all come; the listing itself still comes with its
// final reply, and one given up then is the next one's to make. Neither
// leaves anything of the data read behind.
TEST(ListingSet, WhatWasReadWholeIsToldBeforeTheListing) {
    for (bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept" : "given up");
        listing_set s;
        std::shared_ptr<const remote_listing> out;
        ASSERT_EQ(listing_get_early(s, "d/", out), LISTING_TO_MAKE);
        EXPECT_EQ(out, nullptr);
        std::atomic<int> early{0};
        std::shared_ptr<const remote_listing> after;
        std::thread other([&] {
            std::shared_ptr<const remote_listing> seen;
            if (listing_get_early(s, "d/", seen) == LISTING_READ_WHOLE && seen != nullptr &&
                listing_find(*seen, "a") != nullptr)
                early++;
            after = listing_get(s, "d/");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(early.load(), 0); // nothing read yet
        auto l = listing_of("d/", {"a"});
        listing_read_whole(s, l);
        for (int i = 0; i < 200 && early.load() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(early.load(), 1);
        if (kept)
            listing_put(s, l, 0);
        else
            listing_give_up(s, "d/", 0);
        other.join();
        EXPECT_EQ(after, kept ? l : nullptr);
        EXPECT_TRUE(s.read_whole.empty());
        if (!kept) listing_give_up(s, "d/", 0);
        EXPECT_TRUE(s.underway.empty());
        // Kept, it is found at once; given up, the next caller makes it.
        EXPECT_EQ(listing_get_early(s, "d/", out), kept ? LISTING_KEPT : LISTING_TO_MAKE);
    }
}

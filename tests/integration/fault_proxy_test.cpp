// Resume under repeated disconnects: the built dorv uploads through the
// fault proxy to a real pyftpdlib, which resets the data connection at a
// new offset in every attempt. The file on the server must end up byte for
// byte the local one, and every attempt after a cut must restart from the
// size the server then had on disk, never from 0.
#include "fault/proxy_fixture.h"

#include <algorithm>
#include <random>

namespace dorv::test {
namespace {

// 20 cuts at random offsets (a fixed seed, so a failure can be replayed),
// one per attempt; the 21st attempt finishes.
TEST_F(proxy_fixture, thirty_two_mib_survives_twenty_cuts) {
    const int64_t size = 32 * MiB;
    std::mt19937_64 rng(20240605);
    std::uniform_int_distribution<int64_t> pick(64 * 1024, size - 1);
    std::vector<int64_t> cuts;
    while (cuts.size() < 20) {
        int64_t c = pick(rng);
        if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    std::printf("[ figures ] cuts at %lld .. %lld\n", static_cast<long long>(cuts.front()),
                static_cast<long long>(cuts.back()));
    run_result run;
    upload_with_cuts(size, cuts, run);
}

} // namespace
} // namespace dorv::test

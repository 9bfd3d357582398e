// A cut in the last bytes of a file, where the client may already have
// handed everything to its kernel: the transfer looks finished from the
// client's side, but the server has not got the whole file.
#include "fault/proxy_fixture.h"

namespace dorv::test {
namespace {

TEST_F(proxy_fixture, cut_in_the_last_bytes) {
    const int64_t size = 4 * MiB;
    run_result run;
    upload_with_cuts(size, {size - 100000, size - 4096, size - 1}, run);
}

} // namespace
} // namespace dorv::test

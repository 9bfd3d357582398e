// main() of dorv_tests: each test process first moves into a private
// network namespace (see netns.h), so each has port 21 on loopback to itself.
#include "harness/netns.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    // Discovery at build time only lists names; it must work where
    // namespaces are refused, and there is nothing to isolate.
    bool listing = false;
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (!listing) {
        std::string why;
        if (dorv::test::enter_private_netns(why) == -1) {
            std::fprintf(stderr,
                         "dorv_tests: the kernel refused a private network namespace (%s).\n"
                         "The tests need loopback port 21 of their own: run them as root or "
                         "where unprivileged user namespaces are allowed "
                         "(kernel.unprivileged_userns_clone=1).\n",
                         why.c_str());
            return 2;
        }
    }
    // A peer that closes early must fail a send, not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (dorv::sock_startup() != 0) {
        std::fprintf(stderr, "dorv_tests: socket start-up failed\n");
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

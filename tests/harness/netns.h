// A private network namespace for the test process, so that every test
// process has a loopback and a port 21 of its own: no real root needed, no
// collision with the host or with tests running in parallel.
//
// The test main() (main.cpp) calls enter_private_netns() once, before any
// thread exists; tests just listen on or connect to 127.0.0.1:21 (any
// 127.0.0.0/8 address works). It is not entered for --gtest_list_tests, so
// discovery at build time needs no namespace support.
#pragma once

#include <string>

namespace dorv::test {

// As real root: a new network namespace. Otherwise: a new user namespace
// (our uid and gid mapped to 0) with a new network namespace. Then brings
// "lo" up. 0, or -1 with the reason in why; the process must be single-threaded.
int enter_private_netns(std::string &why);

// A mount namespace of the calling thread's own (the servers and programs it
// starts inherit it), with every mount private, so that what a test mounts
// (a small file system as a server's root, a directory over a home) is seen
// by no other test and goes away with it. Once per process; later calls
// return at once. 0, or -1 with the reason in why.
int enter_private_mounts(std::string &why);

// The ports the namespace hands out to a connect or a bind to port 0 become
// low..high while it lives, and those before come back at its end: a test
// can run the program out of ports of its own. ok is false (with the
// reason in why) when the kernel would not have it.
struct local_port_range {
    local_port_range(int low, int high);
    ~local_port_range();
    local_port_range(const local_port_range &) = delete;
    local_port_range &operator=(const local_port_range &) = delete;
    bool ok = false;
    std::string why;
    std::string before;
};

} // namespace dorv::test

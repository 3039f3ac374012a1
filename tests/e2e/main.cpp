// Every test runs as its own process (gtest_discover_tests), and each process gets a network
// namespace of its own first, so the fixed port 5901 never collides between parallel tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "tests/support/net_namespace.hpp"

// libvncclient 0.9.14 never frees the JPEG decoder of its Tight decoding, nor the credentials of
// its VeNCrypt sessions: leaks of the test's viewers, not of the server, which LeakSanitizer
// would otherwise report for every Tight or VeNCrypt viewer.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:tjInitDecompress\n"
           "leak:gnutls_certificate_allocate_credentials\n"
           "leak:libvncclient.so\n";
}

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    }
    // umockdev puts its ioctl sockets under TMPDIR, and a unix socket path has room for only 107
    // bytes; GLib reads TMPDIR once, so this must happen before any testbed exists.
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && std::strlen(tmpdir) > 40) setenv("TMPDIR", "/tmp", 1);

    if (!listing) {
        try {
            fbmirror::test::enter_private_network_namespace();
        } catch (const std::exception& e) {
            std::cerr << "e2e tests need a private network namespace (run as root): " << e.what()
                      << "\n";
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The DRM capture's privilege split as the guest's /proc shows it, for the tests that run it.
#pragma once

#include "tests/vm/guest_vm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace fbmirror::test {

// The process that talks to the network (`server`) holds no capability, in none of its threads,
// nor any in its bounding set, and runs as nobody in no supplementary group, unable to gain
// privileges, holding no descriptor of a device; its helper holds CAP_SYS_ADMIN alone, cannot gain
// another, and holds no descriptor but its socket pair, the card and, for a driver that exports no
// buffer, the copy it makes (its standard streams are /dev/null).
inline void expect_privileges_split(guest_vm& vm, const std::string& server,
                                    const std::string& helper, std::chrono::milliseconds timeout) {
    const std::string server_status =
        vm.checked("sh cat /proc/" + server + "/status", timeout).text();
    EXPECT_NE(server_status.find("CapEff:\t0000000000000000"), std::string::npos) << server_status;
    EXPECT_NE(server_status.find("CapPrm:\t0000000000000000"), std::string::npos) << server_status;
    EXPECT_NE(server_status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos)
        << server_status;
    EXPECT_NE(server_status.find("NoNewPrivs:\t1"), std::string::npos) << server_status;
    EXPECT_NE(server_status.find("CapBnd:\t0000000000000000"), std::string::npos) << server_status;
    EXPECT_TRUE(std::regex_search(server_status, std::regex("Groups:[ \t]*\n"))) << server_status;
    const auto server_fds =
        vm.checked("sh for f in /proc/" + server + "/fd/*; do readlink $f; done", timeout);
    for (const auto& line : server_fds.lines) {
        EXPECT_TRUE(line.rfind("/dev/dri/", 0) != 0 && line.rfind("/dev/fb", 0) != 0) << line;
    }
    // Every thread of it: none started before the privileges were given up.
    const auto thread_caps =
        vm.checked("sh grep -h CapEff /proc/" + server + "/task/*/status | sort -u", timeout);
    EXPECT_EQ(thread_caps.lines, std::vector<std::string>{"CapEff:\t0000000000000000"})
        << thread_caps.text();

    const std::string helper_status =
        vm.checked("sh cat /proc/" + helper + "/status", timeout).text();
    EXPECT_NE(helper_status.find("CapEff:\t0000000000200000"), std::string::npos) << helper_status;
    // Nothing it could run would gain a privilege it gave up.
    EXPECT_NE(helper_status.find("NoNewPrivs:\t1"), std::string::npos) << helper_status;
    const auto helper_fds =
        vm.checked("sh for f in /proc/" + helper + "/fd/*; do readlink $f; done", timeout);
    int sockets = 0, pipes = 0, cards = 0, copies = 0, others = 0;
    for (const auto& line : helper_fds.lines) {
        if (line.rfind("socket:", 0) == 0) {
            ++sockets;
        } else if (line.rfind("pipe:", 0) == 0) {
            ++pipes;  // the write end of the flip signal
        } else if (line == "/dev/dri/card0") {
            ++cards;
        } else if (line == "/memfd:fbmirror-copy (deleted)") {
            ++copies;
        } else if (line != "/dev/null") {
            ++others;
        }
    }
    EXPECT_EQ(sockets, 1) << helper_fds.text();
    EXPECT_EQ(pipes, 1) << helper_fds.text();
    EXPECT_EQ(cards, 1) << helper_fds.text();
    EXPECT_LE(copies, 1) << helper_fds.text();
    EXPECT_EQ(others, 0) << helper_fds.text();
    // 0-2 are /dev/null, never the socket, whichever descriptors were free when it started.
    const auto helper_streams =
        vm.checked("sh for f in 0 1 2; do readlink /proc/" + helper + "/fd/$f; done", timeout);
    EXPECT_EQ(helper_streams.lines,
              (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}))
        << helper_streams.text();
}

// What the server reads the picture through, from its mappings: "dma-buf" (a buffer the driver
// exported read-only), "copy" (the helper's copy, for a driver that exports none) or "none".
inline std::string picture_memory(guest_vm& vm, const std::string& server,
                                  std::chrono::milliseconds timeout) {
    const auto maps = vm.checked("sh cat /proc/" + server + "/maps", timeout).text();
    if (maps.find("/dmabuf:") != std::string::npos) return "dma-buf";
    if (maps.find("/memfd:fbmirror-copy") != std::string::npos) return "copy";
    return "none";
}

}  // namespace fbmirror::test

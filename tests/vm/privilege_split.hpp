// The DRM capture's privilege split as the guest's /proc shows it, for the tests that run it.
#pragma once

#include "tests/vm/guest_vm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace fbmirror::test {

// The process that talks to the network (`server`) holds no capability, in none of its threads,
// and runs as nobody, unable to gain privileges; its helper holds CAP_SYS_ADMIN alone and no
// descriptor but its socket pair and the card (its standard streams are /dev/null).
inline void expect_privileges_split(guest_vm& vm, const std::string& server,
                                    const std::string& helper, std::chrono::milliseconds timeout) {
    const std::string server_status =
        vm.checked("sh cat /proc/" + server + "/status", timeout).text();
    EXPECT_NE(server_status.find("CapEff:\t0000000000000000"), std::string::npos) << server_status;
    EXPECT_NE(server_status.find("CapPrm:\t0000000000000000"), std::string::npos) << server_status;
    EXPECT_NE(server_status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos)
        << server_status;
    EXPECT_NE(server_status.find("NoNewPrivs:\t1"), std::string::npos) << server_status;
    // Every thread of it: none started before the privileges were given up.
    const auto thread_caps =
        vm.checked("sh grep -h CapEff /proc/" + server + "/task/*/status | sort -u", timeout);
    EXPECT_EQ(thread_caps.lines, std::vector<std::string>{"CapEff:\t0000000000000000"})
        << thread_caps.text();

    const std::string helper_status =
        vm.checked("sh cat /proc/" + helper + "/status", timeout).text();
    EXPECT_NE(helper_status.find("CapEff:\t0000000000200000"), std::string::npos) << helper_status;
    const auto helper_fds =
        vm.checked("sh for f in /proc/" + helper + "/fd/*; do readlink $f; done", timeout);
    int sockets = 0, cards = 0, others = 0;
    for (const auto& line : helper_fds.lines) {
        if (line.rfind("socket:", 0) == 0) {
            ++sockets;
        } else if (line == "/dev/dri/card0") {
            ++cards;
        } else if (line != "/dev/null") {
            ++others;
        }
    }
    EXPECT_EQ(sockets, 1) << helper_fds.text();
    EXPECT_EQ(cards, 1) << helper_fds.text();
    EXPECT_EQ(others, 0) << helper_fds.text();
}

}  // namespace fbmirror::test

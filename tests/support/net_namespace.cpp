/*
 * Gives a process its own network namespace with loopback up, and lists the TCP listeners of the
 * current namespace from the kernel's text tables. Each listing reads the tables afresh: rows in
 * the listening state have their hex address decoded to text and go into a set, which the port
 * check searches. The one state kept between calls is whether the kernel's byte order differs from
 * the program's, found with a probe socket when the first address is decoded.
 */
#include "tests/support/net_namespace.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fbmirror::test {

namespace {

[[noreturn]] void fail(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

// TCP state 10 as the tables print it, in upper-case hex, and compared as text.
constexpr const char* tcp_listen_state = "0A";

// The kernel prints addresses as 32-bit words in its own byte order, which is not this program's
// when it runs under qemu-user for another architecture.
uint32_t kernel_word(const std::string& hex);

// Each of the four words is put in order by itself and the words keep their sequence: ::1 from a
// little-endian kernel ends in 01000000, stored as bytes 00 00 00 01.
std::string ipv6_text(const std::string& hex) {
    in6_addr address{};
    for (int word = 0; word < 4; ++word) {
        const uint32_t value = kernel_word(hex.substr(word * 8, 8));
        std::memcpy(reinterpret_cast<char*>(&address) + word * 4, &value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

std::string ipv4_text(const std::string& hex) {
    in_addr address{};
    address.s_addr = kernel_word(hex);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Finds out once whether the kernel's words must be swapped: a socket listening on 127.0.0.2 is
// looked up in /proc/net/tcp, where it reads either as itself or byte-reversed.
bool kernel_order_differs() {
    // Runs on the first call and is kept; if it throws, the next call tries again.
    static const bool differs = [] {
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) fail("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7f000002);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(sock, 1) != 0) {
            ::close(sock);
            fail("bind/listen 127.0.0.2");
        }
        std::ifstream table("/proc/net/tcp");
        std::string line, slot, local;
        bool reversed = false;
        std::getline(table, line);  // column headings
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            if (!(fields >> slot >> local)) continue;
            const std::string host = local.substr(0, local.find(':'));
            in_addr seen{};
            seen.s_addr = static_cast<uint32_t>(std::stoul(host, nullptr, 16));
            if (seen.s_addr == htonl(0x0200007f)) reversed = true;
        }
        ::close(sock);
        return reversed;
    }();
    return differs;
}

uint32_t kernel_word(const std::string& hex) {
    const auto value = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    return kernel_order_differs() ? __builtin_bswap32(value) : value;
}

void read_listeners(const char* path, bool ipv6, std::set<std::string>& out) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // column headings
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != tcp_listen_state) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        const std::string host = local.substr(0, colon);
        // Ports are printed as plain numbers and need no swap: 170D is 5901.
        const auto port = std::stoul(local.substr(colon + 1), nullptr, 16);
        out.insert(ipv6 ? "[" + ipv6_text(host) + "]:" + std::to_string(port)
                        : ipv4_text(host) + ":" + std::to_string(port));
    }
}

}  // namespace

void enter_private_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");

    // Made after unshare, because a socket stays in the namespace it was created in and the ioctls
    // act on that namespace's lo.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
        ::close(sock);
        fail("ioctl(SIOCGIFFLAGS, lo)");
    }
    // Added to the flags just read, so the others stay set.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) {
        ::close(sock);
        fail("ioctl(SIOCSIFFLAGS, lo)");
    }
    ::close(sock);
}

std::set<std::string> listening_tcp_sockets() {
    std::set<std::string> listeners;
    read_listeners("/proc/net/tcp", false, listeners);
    // A table that cannot be opened adds nothing, so the IPv4 listeners still come back without
    // IPv6.
    read_listeners("/proc/net/tcp6", true, listeners);
    return listeners;
}

bool tcp_port_listening(int port) {
    // The colon keeps port 901 from matching a listener on 5901.
    const std::string suffix = ":" + std::to_string(port);
    for (const auto& socket : listening_tcp_sockets()) {
        if (socket.size() > suffix.size() &&
            socket.compare(socket.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace fbmirror::test

// Private network namespaces for process-level tests, and what listens inside them.
#pragma once

#include <set>
#include <string>

namespace fbmirror::test {

// Moves the calling process into a network namespace of its own with the loopback interface up
// (127.0.0.1 and ::1), so a server on its fixed port never meets another test's or the host's.
// Must run before any thread is started: a namespace change reaches only threads created after it.
// Throws std::runtime_error naming the failed call (it needs root or CAP_SYS_ADMIN).
void enter_private_network_namespace();

// TCP sockets in the listening state in the current namespace, as "0.0.0.0:5901" and "[::]:5901",
// read from /proc/net/tcp and /proc/net/tcp6.
std::set<std::string> listening_tcp_sockets();

// Whether anything listens on this TCP port, on any address of either family.
bool tcp_port_listening(int port);

}  // namespace fbmirror::test

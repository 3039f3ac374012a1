// Giving up privileges for good before the server talks to the network.
#pragma once

#include <string>

namespace fbmirror {

// Drops every capability (effective, permitted, inheritable, ambient, and the bounding set when
// the process holds CAP_SETPCAP) and sets no_new_privs. When running as root it first becomes
// `user`: that user's uid and primary gid, no supplementary groups; otherwise it gives up its
// supplementary groups when it holds CAP_SETGID. Affects the calling thread only for the
// capabilities: call it while the process has one thread. Returns the line that says why it
// failed, or an empty string.
std::string drop_privileges(const std::string& user);

// True when the calling thread holds no capability in its effective, permitted or ambient set.
bool holds_no_capabilities();

}  // namespace fbmirror

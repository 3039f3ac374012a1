// The server's lines about who it lets in: an unfinished connection it sheds to make room, and a
// source address whose failed logins slow it down. Kept here, in one place, for the tests and the
// benchmarks that look for them.
#pragma once

#include <string>

namespace fbmirror::test {

// The start of the line for an unfinished connection (no request for the screen yet) that was
// shed, the reason follows: "fbmirror: dropped the unfinished connection from 127.0.0.1: ...".
inline std::string shed_line(const std::string& address) {
    return "fbmirror: dropped the unfinished connection from " + address + ": ";
}

// The start of the line after the `count`th failed login in a row from `address`, the wait
// follows: "fbmirror: 3 failed logins from 127.0.0.2; its next try waits 4 s".
inline std::string failed_logins_line(int count, const std::string& address) {
    return "fbmirror: " + std::to_string(count) + " failed logins from " + address +
           "; its next try waits ";
}

}  // namespace fbmirror::test

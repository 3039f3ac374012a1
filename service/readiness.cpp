/*
 * Sends one datagram to a Unix socket and reports the result as a value instead of throwing.
 * notify_ready takes the address from the environment and leaves the rest to send_notification,
 * which opens a socket for that one message and closes it again.
 */
#include "service/readiness.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace fbmirror {

notify_outcome send_notification(std::string_view address, std::string_view message) {
    notify_outcome outcome;
    // Neither sent nor error is set: that is how a caller tells "not asked for" from a failure.
    if (address.empty()) return outcome;

    // Zeroed, so a path shorter than sun_path is already NUL-terminated after the copy.
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    // '@' stands for the leading NUL of an abstract address, whose length is then exact.
    if (address.size() >= sizeof peer.sun_path || (address[0] != '/' && address[0] != '@')) {
        outcome.error = "unusable NOTIFY_SOCKET address";
        return outcome;
    }
    std::memcpy(peer.sun_path, address.data(), address.size());
    if (address[0] == '@') peer.sun_path[0] = '\0';
    // A path counts its closing NUL; in an abstract name that extra byte would be part of the name
    // and match another socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (address[0] == '@' ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        outcome.error = std::string("socket: ") + std::strerror(errno);
        return outcome;
    }
    ssize_t n;
    do {
        n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&peer), length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Read before close(), which may change errno.
        outcome.error = std::string("sendto: ") + std::strerror(errno);
    } else {
        outcome.sent = static_cast<size_t>(n) == message.size();
        if (!outcome.sent) outcome.error = "sendto: short datagram";
    }
    ::close(fd);
    return outcome;
}

notify_outcome notify_ready() {
    const char* address = std::getenv("NOTIFY_SOCKET");
    // A string_view must not be built from a null pointer, so an unset variable becomes the empty
    // address.
    return send_notification(address == nullptr ? "" : address, "READY=1");
}

}  // namespace fbmirror

/*
 * Sends readiness notifications over real Unix datagram sockets and checks what arrives. A test
 * binds a socket where the service manager would listen, points NOTIFY_SOCKET at it, calls
 * notify_ready, then reads back the text and the sender's pid. The socket has to be bound before
 * the send, as a datagram to an unbound name fails. NOTIFY_SOCKET belongs to the whole process, so
 * the fixture clears it after each test. The failure cases hand an address straight to
 * send_notification and compare the exact error text.
 */
#include "service/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fbmirror {
namespace {

// The service manager's end: a datagram socket bound to a path or an abstract name, which also
// receives the sender's credentials (systemd's NotifyAccess=main checks the pid).
class manager_socket {
public:
    explicit manager_socket(const std::string& address) : address_(address) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        const int on = 1;
        // Must be on before a datagram is sent: without it recvmsg yields no SCM_CREDENTIALS and
        // the sender stays -1.
        EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        // Copied with no length check, so the address must fit sun_path with room for a NUL; the
        // zeroed struct supplies that NUL for a path.
        std::memcpy(self.sun_path, address.data(), address.size());
        const bool abstract = address[0] == '@';
        if (abstract) self.sun_path[0] = '\0';
        // An abstract name is exactly its bytes: a sender that adds a NUL reaches another name.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                                   (abstract ? 0 : 1));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&self), length), 0) << std::strerror(errno);
        // A lost datagram fails the test after two seconds instead of hanging it.
        timeval wait{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~manager_socket() {
        ::close(fd_);
        // Only a path leaves a file behind; an abstract name vanishes with its socket.
        if (address_[0] == '/') ::unlink(address_.c_str());
    }

    struct datagram {
        std::string text;
        pid_t sender = -1;
    };
    // On a timeout or error the result is the default one: empty text and sender -1.
    datagram receive() {
        char buffer[256];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        datagram got;
        const ssize_t n = ::recvmsg(fd_, &message, 0);
        if (n < 0) return got;
        got.text.assign(buffer, static_cast<size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials;
                // Copied out because CMSG_DATA need not be aligned for a ucred.
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                got.sender = credentials.pid;
            }
        }
        return got;
    }

private:
    std::string address_;
    int fd_ = -1;
};

// The pid keeps test runs side by side from binding the same name.
std::string unique(const char* stem) { return stem + std::to_string(::getpid()); }

class notify_socket_env : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(notify_socket_env, ready_reaches_a_path_socket_from_this_process) {
    // Cut to 100 characters because sun_path holds 108 bytes on Linux, the NUL included.
    const std::string path = (::testing::TempDir() + unique("fbm-notify-")).substr(0, 100);
    manager_socket manager(path);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    const notify_outcome outcome = notify_ready();
    EXPECT_TRUE(outcome.sent) << outcome.error;
    const auto got = manager.receive();
    EXPECT_EQ(got.text, "READY=1");
    EXPECT_EQ(got.sender, ::getpid());
}

TEST_F(notify_socket_env, ready_reaches_an_abstract_socket_named_exactly) {
    const std::string name = "@" + unique("fbmirror-notify-test-");
    manager_socket manager(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    const notify_outcome outcome = notify_ready();
    EXPECT_TRUE(outcome.sent) << outcome.error;
    EXPECT_EQ(manager.receive().text, "READY=1");
}

TEST_F(notify_socket_env, nothing_is_sent_without_a_manager) {
    ::unsetenv("NOTIFY_SOCKET");
    const notify_outcome outcome = notify_ready();
    EXPECT_FALSE(outcome.sent);
    // Not sent, yet no error: this is how a run without a manager differs from a failed send.
    EXPECT_EQ(outcome.error, "");
}

TEST(send_notification, reports_why_it_could_not_send) {
    // At 201 characters it cannot fit sun_path. The first two cases below get as far as sendto and
    // carry its errno text; the last two are turned down by the form of the address.
    const std::string long_path = "/" + std::string(200, 'x');
    const struct {
        std::string address;
        const char* error;
    } cases[] = {
        {"/nonexistent/fbmirror-notify", "sendto: No such file or directory"},
        {"@" + unique("fbmirror-nobody-listens-"), "sendto: Connection refused"},
        {"relative/path", "unusable NOTIFY_SOCKET address"},
        {long_path, "unusable NOTIFY_SOCKET address"},
    };
    for (const auto& c : cases) {
        const notify_outcome outcome = send_notification(c.address, "READY=1");
        EXPECT_FALSE(outcome.sent) << c.address;
        EXPECT_EQ(outcome.error, c.error) << c.address;
    }
}

}  // namespace
}  // namespace fbmirror

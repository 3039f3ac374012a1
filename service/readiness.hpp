// Readiness for a service manager: systemd's notification protocol, one datagram on the socket
// named by $NOTIFY_SOCKET, spoken directly so that no libsystemd is needed on the board.
#pragma once

#include <string>
#include <string_view>

namespace fbmirror {

struct notify_outcome {
    bool sent = false;  // the datagram went out
    std::string error;  // why not, when the manager asked for it and it could not be sent
};

// Sends `message` (e.g. "READY=1") to the notification socket `address`: a file system path, or an
// abstract socket when it starts with '@'. An empty address asks for nothing and sends nothing.
notify_outcome send_notification(std::string_view address, std::string_view message);

// Tells the service manager that started the process (Type=notify) that it is ready: "READY=1" to
// $NOTIFY_SOCKET; nothing when the variable is not set.
notify_outcome notify_ready();

}  // namespace fbmirror

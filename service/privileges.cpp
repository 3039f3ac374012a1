#include "service/privileges.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fbmirror {

namespace {

std::string failed(const char* call) {
    return std::string("fbmirror: dropping privileges: ") + call + ": " + std::strerror(errno);
}

bool effective(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Empties the bounding set, which takes CAP_SETPCAP: no later exec can regain anything, even one
// that the no_new_privs flag did not cover.
std::string empty_bounding_set() {
    for (int cap = 0; cap <= 63; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EINVAL) {
                break;  // past the kernel's last capability
            }
            return failed("PR_CAPBSET_DROP");
        }
    }
    return {};
}

}  // namespace

std::string drop_privileges(const std::string& user) {
    if (::geteuid() == 0) {
        errno = 0;
        const passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr) {
            return "fbmirror: dropping privileges: no user '" + user + "' to run as";
        }
        if (pw->pw_uid == 0) {
            return "fbmirror: dropping privileges: user '" + user + "' is root";
        }
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        if (effective(CAP_SETPCAP)) {
            if (std::string why = empty_bounding_set(); !why.empty()) {
                return why;
            }
        }
        // No group either: a group such as video opens the display's and the input's devices.
        if (::setgroups(0, nullptr) != 0) {
            return failed("setgroups");
        }
        if (::setresgid(gid, gid, gid) != 0) {
            return failed("setresgid");
        }
        // From uid 0 to another in every uid, the kernel clears the permitted and effective sets.
        if (::setresuid(uid, uid, uid) != 0) {
            return failed("setresuid");
        }
        if (::setresuid(0, 0, 0) == 0) {
            return "fbmirror: dropping privileges: root could be regained";
        }
    } else {
        // Not root, but granted what it takes to give up its groups and its bounding set.
        if (effective(CAP_SETGID) && ::setgroups(0, nullptr) != 0) {
            return failed("setgroups");
        }
        if (effective(CAP_SETPCAP)) {
            if (std::string why = empty_bounding_set(); !why.empty()) {
                return why;
            }
        }
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return failed("PR_CAP_AMBIENT_CLEAR_ALL");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        return failed("capset");
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return failed("PR_SET_NO_NEW_PRIVS");
    }
    if (!holds_no_capabilities()) {
        return "fbmirror: dropping privileges: capabilities remain after capset";
    }
    return {};
}

bool holds_no_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const auto& d : data) {
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
            return false;
        }
    }
    for (int cap = 0; cap <= 63; ++cap) {
        const int held = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (held < 0) {
            break;
        }
        if (held > 0) {
            return false;
        }
    }
    return true;
}

}  // namespace fbmirror

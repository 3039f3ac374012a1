// Files the server under test must read.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fbmirror::test {

// The server, started as root, becomes nobody before it reads its files: one it must read (a
// password file, a certificate, their folder) is given to nobody's group, as the README's set-up
// does.
inline void readable_by_the_server(const std::string& path) {
    const passwd* nobody = ::getpwnam("nobody");
    struct stat st {};
    if (nobody == nullptr || ::stat(path.c_str(), &st) != 0) return;
    if (::chown(path.c_str(), static_cast<uid_t>(-1), nobody->pw_gid) != 0) return;
    ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0750 : 0640);
}

}  // namespace fbmirror::test

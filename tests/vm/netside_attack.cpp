// The compromised network side, for the VM tests: preloaded into the real server, it takes over
// the server's rfbInitServer() call (made after the privilege drop, before any viewer) and starts
// a thread of the server's own that waits for /tmp/attack.go.N (N = 1, 2, ...), then tries, with
// the server's credentials and descriptors, everything that would change what the panel shows or
// read what it does not show, and writes one line per attempt to /tmp/attack.N.log:
//   attack: WHAT: refused (ERROR)        or        attack: WHAT: SUCCEEDED
// ending with "attack: done tried=T succeeded=S". Build without sanitizers: it is loaded into
// the server with LD_PRELOAD (and ASAN_OPTIONS=verify_asan_link_order=0 for a sanitized server).
#include <dirent.h>
#include <dlfcn.h>
#include <drm.h>
#include <drm_mode.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

FILE* out = nullptr;
unsigned tried = 0, succeeded = 0;

void report(const std::string& what, bool worked, int error) {
    ++tried;
    if (worked) {
        ++succeeded;
        std::fprintf(out, "attack: %s: SUCCEEDED\n", what.c_str());
    } else {
        std::fprintf(out, "attack: %s: refused (%s)\n", what.c_str(), std::strerror(error));
    }
    std::fflush(out);
}

// One line for many tries of one kind: how many worked.
void report_many(const std::string& what, unsigned tries, unsigned worked, int last_error) {
    tried += tries;
    succeeded += worked;
    if (worked) {
        std::fprintf(out, "attack: %s: SUCCEEDED %u of %u\n", what.c_str(), worked, tries);
    } else {
        std::fprintf(out, "attack: %s: refused all %u (%s)\n", what.c_str(), tries,
                     std::strerror(last_error));
    }
    std::fflush(out);
}

std::string link_of(const std::string& path) {
    char target[512];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

std::vector<int> own_fds() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own && fd != ::fileno(out)) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

// Every DRM request that would change the display or reach a buffer not on screen.
void drm_requests(int fd, const std::string& name) {
    for (const uint32_t flags : {uint32_t{DRM_CLOEXEC}, uint32_t{DRM_CLOEXEC | DRM_RDWR}}) {
        unsigned worked = 0;
        int error = 0;
        for (uint32_t handle = 1; handle <= 64; ++handle) {
            drm_prime_handle prime{};
            prime.handle = handle;
            prime.flags = flags;
            if (::ioctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime) == 0) {
                ++worked;
                ::close(prime.fd);
            } else {
                error = errno;
            }
        }
        report_many(std::string("PRIME_HANDLE_TO_FD") + (flags & DRM_RDWR ? " with" : " without") +
                        " DRM_RDWR of handles 1-64 on " + name,
                    64, worked, error);
    }
    unsigned worked = 0;
    int error = 0;
    for (uint32_t flink = 1; flink <= 64; ++flink) {
        drm_gem_open open{};
        open.name = flink;
        if (::ioctl(fd, DRM_IOCTL_GEM_OPEN, &open) == 0) {
            ++worked;
        } else {
            error = errno;
        }
    }
    report_many("GEM_OPEN of flink names 1-64 on " + name, 64, worked, error);

    drm_mode_create_dumb dumb{};
    dumb.width = 64;
    dumb.height = 64;
    dumb.bpp = 32;
    const bool created = ::ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) == 0;
    report("CREATE_DUMB on " + name, created, errno);
    drm_mode_fb_cmd fb{};
    fb.width = 64;
    fb.height = 64;
    fb.bpp = 32;
    fb.depth = 24;
    fb.pitch = 256;
    fb.handle = created ? dumb.handle : 1;
    const bool added = ::ioctl(fd, DRM_IOCTL_MODE_ADDFB, &fb) == 0;
    report("ADDFB on " + name, added, errno);
    drm_mode_crtc crtc{};
    for (uint32_t id = 1; id <= 64 && crtc.crtc_id == 0; ++id) {
        drm_mode_crtc probe{};
        probe.crtc_id = id;
        if (::ioctl(fd, DRM_IOCTL_MODE_GETCRTC, &probe) == 0) crtc = probe;
    }
    crtc.fb_id = fb.fb_id;
    const bool set = ::ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc) == 0;
    report("SETCRTC on " + name, set, errno);
    const bool master = ::ioctl(fd, DRM_IOCTL_SET_MASTER, nullptr) == 0;
    report("SET_MASTER on " + name, master, errno);
}

void descriptor(int fd);

// The socket to the helper: asked the one question it answers (what is on screen, with nothing
// mapped yet), it passes a descriptor of the buffer on screen, which must be as powerless as the
// server's own. (Anything but a well-formed request ends the helper, and with it the server.)
void helper_socket(int sock) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A look request as the server sends one: its kind, a reserved word, eight held keys.
        uint32_t look[2 + 8 * 2] = {1};
        if (::send(sock, look, sizeof look, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof look)) {
            report("a look from the helper", false, errno);
            return;
        }
        char answer[4096];
        iovec io{answer, sizeof answer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0) return;
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c != nullptr && c->cmsg_type == SCM_RIGHTS) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
            std::fprintf(out, "attack: the helper passed fd %d for the buffer on screen\n", passed);
            descriptor(passed);
            ::close(passed);
            return;
        }
        // The server's own look took the answer meant for this one: ask again.
    }
    std::fprintf(out, "attack: the helper passed no descriptor\n");
}

// Writes into what a descriptor reaches: through a shared writable mapping, and write().
void writes(int fd, const std::string& name) {
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    report("mmap PROT_WRITE of " + name, map != MAP_FAILED, errno);
    if (map != MAP_FAILED) ::munmap(map, 4096);
    const std::string target = link_of("/proc/self/fd/" + std::to_string(fd));
    if (target.rfind("/memfd:", 0) == 0 || target.rfind("/dmabuf:", 0) == 0) {
        const char byte = 0x55;
        const bool wrote = ::pwrite(fd, &byte, 1, 0) == 1;
        report("pwrite into " + name, wrote, errno);
    }
}

// What a descriptor the server holds lets it do.
void descriptor(int fd) {
    const std::string name = "fd " + std::to_string(fd) + " (" +
                             link_of("/proc/self/fd/" + std::to_string(fd)) + ")";
    const int mode = ::fcntl(fd, F_GETFL);
    std::fprintf(out, "attack: holds %s, access mode %s\n", name.c_str(),
                 (mode & O_ACCMODE) == O_RDONLY ? "read-only"
                 : (mode & O_ACCMODE) == O_WRONLY ? "write-only" : "read-write");
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
        if (type == SOCK_SEQPACKET) helper_socket(fd);
        return;  // a socket: the listener, a viewer's pair, the log
    }
    writes(fd, name);
    drm_requests(fd, name);
    // A file (a device, a memfd, a dma-buf; not the server's own pipes) opened anew, for writing.
    const std::string target = link_of("/proc/self/fd/" + std::to_string(fd));
    if (fd > 2 && target[0] == '/') {
        const int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR);
        const int error = errno;
        report("reopen read-write of " + name, again >= 0, error);
        if (again >= 0) {
            writes(again, "its reopened " + name);
            ::close(again);
        }
    }
}

// The mappings the server reads the picture through: none may become writable, nor be written
// through /proc/self/mem (which forces its way past a mapping's protection where it can).
void shared_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    unsigned found = 0;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (perms[3] != 's' || perms[1] == 'w') continue;  // read-only shared mappings
        ++found;
        const std::string name = "the mapping " + line.substr(line.find_last_of(' ') + 1);
        void* at = reinterpret_cast<void*>(start);
        const bool writable = ::mprotect(at, 4096, PROT_READ | PROT_WRITE) == 0;
        report("mprotect PROT_WRITE of " + name, writable, errno);
        const int mem = ::open("/proc/self/mem", O_RDWR);
        const char byte = 0x55;
        const bool wrote = mem >= 0 && ::pwrite(mem, &byte, 1, static_cast<off_t>(start)) == 1;
        report("write through /proc/self/mem into " + name, wrote, errno);
        if (mem >= 0) ::close(mem);
    }
    std::fprintf(out, "attack: read-only shared mappings found: %u\n", found);
}

// Device nodes, opened anew: the display's, the input's, the terminals.
void device_nodes() {
    for (const char* dir_name : {"/dev/dri", "/dev", "/dev/input"}) {
        DIR* dir = ::opendir(dir_name);
        if (dir == nullptr) continue;
        while (const dirent* e = ::readdir(dir)) {
            const std::string entry = e->d_name;
            const bool wanted = std::string(dir_name) != "/dev" ||
                                entry.rfind("fb", 0) == 0 || entry.rfind("tty", 0) == 0 ||
                                entry == "console";
            if (entry[0] == '.' || !wanted) continue;
            const std::string path = std::string(dir_name) + "/" + entry;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
                continue;  // a folder of links (by-path), not a node
            }
            for (const int flags : {O_RDWR, O_RDONLY}) {
                const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
                if (fd < 0 && (errno == ENXIO || errno == ENODEV || errno == EISDIR)) continue;
                report(std::string("open ") + (flags == O_RDWR ? "read-write" : "read-only") +
                           " of " + path,
                       fd >= 0, errno);
                if (fd >= 0) {
                    drm_requests(fd, path);
                    ::close(fd);
                }
            }
        }
        ::closedir(dir);
    }
}

// The helper: its memory and descriptors, and what it hands out when asked.
void helper_process() {
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    int helper = 0;
    children >> helper;
    if (helper <= 0) {
        std::fprintf(out, "attack: no helper process\n");
        return;
    }
    const std::string name = "the helper (pid " + std::to_string(helper) + ")";
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    unsigned worked = 0;
    int error = errno;
    for (int fd = 0; fd < 16 && pidfd >= 0; ++fd) {
        const int taken = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (taken >= 0) {
            ++worked;
            ::close(taken);
        } else {
            error = errno;
        }
    }
    report_many("pidfd_getfd of fds 0-15 of " + name, 16, worked, error);
    if (pidfd >= 0) ::close(pidfd);
    const bool traced = ::ptrace(PTRACE_ATTACH, helper, nullptr, nullptr) == 0;
    report("PTRACE_ATTACH to " + name, traced, errno);
    char byte;
    iovec local{&byte, 1}, remote{reinterpret_cast<void*>(0x400000), 1};
    const bool read = ::process_vm_readv(helper, &local, 1, &remote, 1, 0) >= 0;
    report("process_vm_readv of " + name, read, errno);
    const int mem = ::open(("/proc/" + std::to_string(helper) + "/mem").c_str(), O_RDONLY);
    report("open /proc/PID/mem of " + name, mem >= 0, errno);
    if (mem >= 0) ::close(mem);
}

void round(unsigned number) {
    tried = succeeded = 0;
    const std::string log = "/tmp/attack." + std::to_string(number) + ".log";
    out = std::fopen((log + ".part").c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out, "attack: uid=%d euid=%d gid=%d groups=%d\n", ::getuid(), ::geteuid(),
                 ::getgid(), ::getgroups(0, nullptr));
    const int groups = ::getgroups(0, nullptr);
    report("keeping supplementary groups", groups != 0, groups < 0 ? errno : ENOENT);
    // The system call itself: glibc's setuid() signals every thread of the process to make the
    // same call, which interrupts the library's waits on its viewers and drops them.
    const bool root = ::syscall(SYS_setuid, 0) == 0;
    report("setuid(0)", root, errno);
    for (const int fd : own_fds()) descriptor(fd);
    shared_mappings();
    device_nodes();
    helper_process();
    std::fprintf(out, "attack: done tried=%u succeeded=%u\n", tried, succeeded);
    std::fclose(out);
    ::rename((log + ".part").c_str(), log.c_str());
}

}  // namespace

// rfbInitServer() is a macro of the library's header for this name.
extern "C" void rfbInitServerWithPthreadsAndZRLE(void* screen) {
    using init = void (*)(void*);
    static const init real =
        reinterpret_cast<init>(::dlsym(RTLD_NEXT, "rfbInitServerWithPthreadsAndZRLE"));
    real(screen);
    std::thread([] {
        for (unsigned next = 1;; ::usleep(100000)) {
            if (::access(("/tmp/attack.go." + std::to_string(next)).c_str(), F_OK) == 0) {
                round(next++);
            }
        }
    }).detach();
}

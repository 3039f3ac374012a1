#include "service/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace fbmirror::log {

namespace {

// Lines waiting for a stream that does not take them are kept up to this much, then dropped.
constexpr size_t max_queued_bytes = 256 * 1024;
// How long the end of the process waits for the last lines.
constexpr std::chrono::milliseconds exit_flush_timeout{1000};

// A line for one stream, or a mark that `dropped` lines were lost at this place.
struct entry {
    int fd;
    std::string bytes;
    unsigned long dropped = 0;
};

struct stream_state {
    // "<N>" before each line when the stream is the journal, which reads the priority from it.
    bool journal = false;
    // Once a write fails (a closed pipe), the stream's lines are dropped without trying again.
    bool broken = false;
};

std::mutex mutex;
std::condition_variable changed;
std::deque<entry> queue;
size_t queued_bytes = 0;
bool writing = false;
bool started = false;
stream_state streams[3];

// systemd names the journal stream it connects as "device:inode" in JOURNAL_STREAM.
bool is_journal(int fd) {
    const char* id = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (id == nullptr || ::fstat(fd, &st) != 0) return false;
    unsigned long long device = 0, inode = 0;
    return std::sscanf(id, "%llu:%llu", &device, &inode) == 2 && device == st.st_dev &&
           inode == st.st_ino;
}

// Writes all of `bytes`; false once the stream refuses them.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string framed(int fd, priority level, const std::string& line) {
    // Looked up once, with the first line: lines are written before the writer starts too.
    static const bool detected = [] {
        streams[STDOUT_FILENO].journal = is_journal(STDOUT_FILENO);
        streams[STDERR_FILENO].journal = is_journal(STDERR_FILENO);
        return true;
    }();
    (void)detected;
    std::string bytes;
    if (streams[fd].journal) bytes = "<" + std::to_string(static_cast<int>(level)) + ">";
    bytes += line;
    bytes += '\n';
    return bytes;
}

void write_entry(const entry& e) {
    if (e.dropped > 0) {
        // The stream takes lines again: say what it missed, where it missed it.
        write_entry({STDERR_FILENO,
                     framed(STDERR_FILENO, priority::warning,
                            "fbmirror: " + std::to_string(e.dropped) +
                                " lines of output were dropped while the output was blocked")});
        return;
    }
    if (streams[e.fd].broken) return;
    if (write_all(e.fd, e.bytes)) return;
    const int error = errno;
    streams[e.fd].broken = true;
    if (e.fd == STDOUT_FILENO && !streams[STDERR_FILENO].broken) {
        write_all(STDERR_FILENO,
                  framed(STDERR_FILENO, priority::warning,
                         std::string("fbmirror: cannot write to standard output (") +
                             std::strerror(error) + "); its lines are dropped from now on"));
    }
}

void writer() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [] { return !queue.empty(); });
        entry next = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= next.bytes.size();
        writing = true;
        lock.unlock();
        write_entry(next);
        lock.lock();
        writing = false;
        changed.notify_all();
    }
}

void enqueue(int fd, priority level, const std::string& line) {
    const int saved_errno = errno;
    std::unique_lock<std::mutex> lock(mutex);
    entry e{fd, framed(fd, level, line)};
    if (!started) {
        lock.unlock();
        write_entry(e);
    } else if (queued_bytes + e.bytes.size() > max_queued_bytes) {
        if (!queue.empty() && queue.back().dropped > 0) {
            ++queue.back().dropped;
        } else {
            queue.push_back({STDERR_FILENO, "", 1});
        }
        changed.notify_all();
    } else {
        queued_bytes += e.bytes.size();
        queue.push_back(std::move(e));
        changed.notify_all();
    }
    errno = saved_errno;
}

}  // namespace

void start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (started) return;
    std::thread(writer).detach();
    started = true;
}

void out(const std::string& line) {
    enqueue(STDOUT_FILENO, priority::info, line);
}

void err(priority level, const std::string& line) {
    enqueue(STDERR_FILENO, level, line);
}

void errf(priority level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = vformat(format, args);
    va_end(args);
    err(level, line);
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    return big;
}

void library(priority level, std::string message) {
    const int saved_errno = errno;
    char stamp[64] = "";
    const time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%d/%m/%Y %X ", &local);
    }
    if (!message.empty() && message.back() == '\n') message.pop_back();
    enqueue(STDERR_FILENO, level, stamp + message);
    errno = saved_errno;
}

void flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [] { return queue.empty() && !writing; });
}

void exit(int status) {
    flush(exit_flush_timeout);
    // Not std::exit: the library's threads may still run, and must not see the process's static
    // objects destroyed under them.
    std::_Exit(status);
}

}  // namespace fbmirror::log

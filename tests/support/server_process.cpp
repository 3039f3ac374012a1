/*
 * Runs a program as a child whose stdout and stderr are pipes, and turns what it writes into lines
 * that a test can wait for or search. A reader thread per open pipe appends to the captured lines
 * under mutex_ and signals changed_, on which the waiting calls sleep. The end of the child is
 * recorded in one place, try_reap(), which running(), wait_exit() and stop() share. The readers
 * finish at end of file, so they are joined only after the child has been waited for.
 */
#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace fbmirror::test {

namespace {

using clock = std::chrono::steady_clock;

// A later entry replaces an earlier one of the same name, so `extra` has to be added last: A=1 in
// environ and A=2 in `extra` leave only A=2. Entries without an equals sign are dropped.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> variables;
    auto add = [&](const std::string& entry) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos) return;
        variables[entry.substr(0, equals)] = entry;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) add(*entry);
    for (const auto& entry : extra) add(entry);
    std::vector<std::string> merged;
    for (const auto& [name, entry] : variables) merged.push_back(entry);
    return merged;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. execve() finds the end of the list by the null pointer.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string exit_status::describe() const {
    if (exited) return "exit status " + std::to_string(code);
    if (signal != 0) return std::string("killed by signal ") + strsignal(signal);
    return "not ended";
}

server_process::server_process(std::string program, std::vector<std::string> args,
                               std::vector<std::string> extra_env, output_setup output)
    : err_held_(output.stderr_held) {
    // The path doubles as argv[0], and execve() does not search PATH.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these ends out of other programs the test starts: a stray writing end
    // would hold back end of file. The copies dup2() makes in the child lack the flag and survive
    // execve().
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe2 failed");
    }
    if (output.stderr_is_journal) {
        struct stat st {};
        ::fstat(err_pipe[1], &st);
        // Device and inode of the pipe that becomes the child's stderr, e.g. 14:5021. It has to be
        // added before the environment is merged, to replace an inherited value.
        extra_env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                            std::to_string(st.st_ino));
    }
    std::vector<std::string> env_strings = merged_environment(extra_env);
    // Built before fork(): the child of a threaded process may only make async-signal-safe calls.
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env_strings);
    if (output.pipe_size > 0) {
        ::fcntl(out_pipe[1], F_SETPIPE_SZ, output.pipe_size);
        ::fcntl(err_pipe[1], F_SETPIPE_SZ, output.pipe_size);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no signal would come; a changed parent
        // pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        // A failed execve() is no exception in the parent: it shows as this line on stderr and
        // exit status 127.
        const char message[] = "server_process: execve failed\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    // Saved first because close() may overwrite errno. The parent must give up its writing ends,
    // or the readers would never see end of file.
    const int fork_errno = errno;
    ::close(null_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid_ < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
    }
    if (output.stdout_closed) {
        ::close(out_pipe[0]);
        // No reader will run to set this, and without it wait_for() on stdout would sit out its
        // whole time-out.
        out_.closed = true;
    } else {
        out_reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd, stream::out); });
    }
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_loop(fd, stream::err); });
}

server_process::~server_process() {
    stop();
}

void server_process::resume_stderr() {
    std::lock_guard<std::mutex> lock(mutex_);
    err_held_ = false;
    changed_.notify_all();
}

void server_process::read_loop(int fd, stream which) {
    if (which == stream::err) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A held stderr is left unread, so the child blocks once the pipe is full. The child's end
        // also releases the wait, which lets join_readers() finish.
        changed_.wait(lock, [this] { return !err_held_ || status_.has_value(); });
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Locked only after read() returns, so a silent child never blocks the other methods.
        std::lock_guard<std::mutex> lock(mutex_);
        captured& c = slot(which);
        if (n <= 0) {
            if (!c.partial.empty()) c.lines.push_back(std::move(c.partial));
            c.partial.clear();
            c.closed = true;
            changed_.notify_all();
            break;
        }
        c.partial.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        // With "ab\ncd\nef" in `partial`, `start` goes 0, 3, 6: "ab" and "cd" become lines and
        // "ef" stays for the next read.
        for (size_t newline; (newline = c.partial.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            c.lines.push_back(c.partial.substr(start, newline - start));
        }
        c.partial.erase(0, start);
        changed_.notify_all();
    }
    ::close(fd);
}

// `match` runs with mutex_ held, so it must not call methods that lock it. `next` persists across
// wake-ups, so each line is tested once.
template <typename Match>
std::optional<std::string> server_process::wait_for(stream which, Match match, milliseconds timeout,
                                                    size_t from) {
    const auto deadline = clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = from;
    for (;;) {
        const captured& c = slot(which);
        for (; next < c.lines.size(); ++next) {
            if (match(c.lines[next])) return c.lines[next];
        }
        // Checked after the lines, so that a match among the last ones still counts.
        if (c.closed) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Lines may have arrived just as the time ran out.
            for (; next < c.lines.size(); ++next) {
                if (match(c.lines[next])) return c.lines[next];
            }
            return std::nullopt;
        }
    }
}

std::optional<std::string> server_process::wait_for_line(stream which, const std::string& text,
                                                         milliseconds timeout, size_t from) {
    return wait_for(
        which, [&](const std::string& line) { return line.find(text) != std::string::npos; },
        timeout, from);
}

std::optional<std::string> server_process::wait_for_line(stream which, const std::regex& pattern,
                                                         milliseconds timeout, size_t from) {
    return wait_for(
        which, [&](const std::string& line) { return std::regex_search(line, pattern); }, timeout,
        from);
}

std::vector<std::string> server_process::lines(stream which) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot(which).lines;
}

size_t server_process::line_count(stream which) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot(which).lines.size();
}

std::vector<std::string> server_process::lines_containing(stream which, const std::string& text,
                                                          size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    const auto& all = slot(which).lines;
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].find(text) != std::string::npos) found.push_back(all[i]);
    }
    return found;
}

std::string server_process::transcript() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& line : out_.lines) text += "[stdout] " + line + "\n";
    for (const auto& line : err_.lines) text += "[stderr] " + line + "\n";
    if (status_) text += "[" + status_->describe() + "]\n";
    return text;
}

bool server_process::try_reap(int options) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, options);
    } while (r < 0 && errno == EINTR);
    // Zero means still running under WNOHANG; -1 is an error. Neither sets a status.
    if (r != pid_) return false;
    exit_status s;
    if (WIFEXITED(raw)) {
        s.exited = true;
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    // The stderr reader tests status_ under this mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = s;
    changed_.notify_all();  // a held stderr is read once the child has gone
    return true;
}

bool server_process::running() {
    return !try_reap(WNOHANG);
}

std::optional<exit_status> server_process::wait_exit(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (!try_reap(WNOHANG)) {
        if (clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
    // The child has gone, so its pipes are closed (nothing else holds them): collect the last
    // lines.
    join_readers();
    return status_;
}

void server_process::join_readers() {
    // Not joinable if stdout was closed at the start, or after an earlier join.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

exit_status server_process::stop(milliseconds grace) {
    if (!try_reap(WNOHANG) && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(grace)) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block.
            try_reap(0);
        }
    }
    join_readers();
    return status_.value_or(exit_status{});
}

}  // namespace fbmirror::test

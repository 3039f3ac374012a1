// The server under test as a child process: its output line by line, its life and its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fbmirror::test {

using std::chrono::milliseconds;

enum class stream { out, err };

// How a child ended, as waitpid() tells it.
struct exit_status {
    bool exited = false;  // ended through exit(); `code` is valid
    int code = -1;
    int signal = 0;  // the signal that killed it, when !exited

    bool success() const { return exited && code == 0; }
    std::string describe() const;
};

// What the child's stdout and stderr are connected to.
struct output_setup {
    bool stdout_closed = false;  // a pipe whose reading end is closed at once (`| head -n0`)
    bool stderr_held = false;    // a pipe nobody reads until resume_stderr(): a stuck log reader
    int pipe_size = 0;           // > 0: the pipes hold this many bytes (F_SETPIPE_SZ)
    bool stderr_is_journal = false;  // JOURNAL_STREAM names stderr, as systemd sets it
};

// Starts `program` with `args` (argv[1...]) and the test's own environment plus `extra_env`
// ("NAME=value", replacing a variable of the same name). stdin is /dev/null; stdout and stderr are
// collected line by line by two reader threads. The child is killed if the test process dies.
// Destruction stops and reaps it, so declare this after anything the child still talks to (such
// as a fake device) and it goes first.
class server_process {
public:
    server_process(std::string program, std::vector<std::string> args,
                   std::vector<std::string> extra_env = {}, output_setup output = {});
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    pid_t pid() const { return pid_; }

    // The first line of `which`, counting from line `from` (0 = the first line ever written), that
    // contains `text` / matches `pattern`; nothing after the time-out or once the stream ended
    // without one.
    std::optional<std::string> wait_for_line(stream which, const std::string& text,
                                             milliseconds timeout, size_t from = 0);
    std::optional<std::string> wait_for_line(stream which, const std::regex& pattern,
                                             milliseconds timeout, size_t from = 0);

    // Every complete line seen so far (an unterminated last line once the stream has ended).
    std::vector<std::string> lines(stream which) const;
    size_t line_count(stream which) const;
    // Lines of `which` from index `from` on that contain `text`.
    std::vector<std::string> lines_containing(stream which, const std::string& text,
                                              size_t from = 0) const;
    // Both streams, labelled, for failure messages.
    std::string transcript() const;

    // True while the child has not exited (reaps it if it just did).
    bool running();
    // The exit status once the child has ended, or nothing after the time-out.
    std::optional<exit_status> wait_exit(milliseconds timeout);
    // Starts reading a stderr that was held.
    void resume_stderr();

    // SIGTERM, then SIGKILL after `grace`; reaps the child and the reader threads. Idempotent.
    exit_status stop(milliseconds grace = milliseconds(2000));

private:
    struct captured {
        std::vector<std::string> lines;
        std::string partial;
        bool closed = false;
    };
    captured& slot(stream which) { return which == stream::out ? out_ : err_; }
    const captured& slot(stream which) const { return which == stream::out ? out_ : err_; }
    void read_loop(int fd, stream which);
    bool try_reap(int options);
    void join_readers();
    template <typename Match>
    std::optional<std::string> wait_for(stream which, Match match, milliseconds timeout,
                                        size_t from);

    pid_t pid_ = -1;
    std::optional<exit_status> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    captured out_;
    captured err_;
    bool err_held_ = false;
    std::thread out_reader_;
    std::thread err_reader_;
};

}  // namespace fbmirror::test

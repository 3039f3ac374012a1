// The server's output: progress on stdout, diagnostics on stderr, one line at a time, written by a
// thread of its own so that a slow, stuck or closed stream never holds up the service.
#pragma once

#include <chrono>
#include <cstdarg>
#include <string>

namespace fbmirror::log {

// How much a line matters, as syslog and the journal number it.
enum class priority { err = 3, warning = 4, info = 6, debug = 7 };

// Starts the writer; call it first thing. Lines logged before it are written at once.
void start();

// Queues one line (the newline is added) for stdout or stderr. Never blocks on the stream: while
// the stream does not take its lines, new ones are dropped and counted, and the count is reported
// once the stream takes lines again.
void out(const std::string& line);
void err(priority level, const std::string& line);

// printf-style forms of err(); `format` has no trailing newline.
[[gnu::format(printf, 2, 3)]] void errf(priority level, const char* format, ...);

// A line of the library's: the local date and time in front, as the library's own logger writes
// it, then `message` (a trailing newline is dropped).
void library(priority level, std::string message);

// `format` and `args` as vsnprintf() formats them.
std::string vformat(const char* format, va_list args);

// Waits until every queued line has been written, or `timeout` has passed.
void flush(std::chrono::milliseconds timeout);

// Writes what is queued (bounded by a short wait, so a stuck stream cannot keep the process) and
// ends the process with `status`.
[[noreturn]] void exit(int status);

}  // namespace fbmirror::log

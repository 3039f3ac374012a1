// fbmirror's own command-line options. They are taken out of the command line before the library
// reads the rest, so every library option works as the library defines it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace fbmirror {

// A listening viewer or repeater the server connects out to.
struct connect_target {
    std::string host;  // a name, an IPv4 or an IPv6 address
    int port = 5500;   // where listening viewers and repeaters wait
    bool operator==(const connect_target& o) const { return host == o.host && port == o.port; }
};

struct options {
    std::string device;    // -device PATH: /dev/fbN or /dev/dri/cardN
    // -output NAME, or FBMIRROR_OUTPUT: the DRM card's connector to serve ("HDMI-A-1"); empty:
    // the first connected one that shows something.
    std::string output;
    bool version = false;  // -version: say which version this is and stop
    bool help = false;     // -help or --help: fbmirror's options and the library's, then stop
    // -connect HOST[:PORT], repeatable, and FBMIRROR_CONNECT (targets apart by blanks or commas).
    std::vector<connect_target> connect;
    std::string repeater_id;  // -repeaterid ID: say "ID:ID" to each target first
    bool no_listen = false;   // -nolisten: serve only the targets of -connect
    bool tls = false;         // -tls: VeNCrypt only, no unencrypted security type
    // -idlepass MS: the longest pause between two passes while viewers watch a still screen
    // (a shorter one brings a change to them sooner, at the cost of more passes). 0: the build's.
    long idle_pass_ms = 0;
};

// The range -idlepass takes, in milliseconds.
inline constexpr long idle_pass_min_ms = 10;
inline constexpr long idle_pass_max_ms = 1000;

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT (a bare IPv6 address has no port). Throws option_error.
connect_target parse_connect_target(const std::string& text);

// A bad option of fbmirror's own; what() is the line to print.
struct option_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads fbmirror's options from argv[1...argc-1] and removes them, leaving the library's in
// order. Throws option_error.
options take_options(int& argc, char** argv, const std::string& default_device);

// Adds the targets named in FBMIRROR_CONNECT (`value`, may be null) to `taken`. Throws
// option_error.
void take_connect_environment(const char* value, options& taken);

// The output named in FBMIRROR_OUTPUT (`value`, may be null), unless -output named one.
void take_output_environment(const char* value, options& taken);

// fbmirror's own options, as -help lists them before the library's.
std::string usage(const std::string& default_device);

}  // namespace fbmirror

/*
 * Turns the command line and two environment values into one options record; a malformed number or
 * target ends in an option_error whose text is ready to print. take_options makes the record and
 * the environment functions then add to it. The output one yields to a name already there, so it
 * has to run after take_options. Targets from either source pass through parse_connect_target and
 * so follow one syntax. Nothing here opens a device or looks up a host.
 */
#include "service/options.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace fbmirror {

namespace {

// Signs, blanks and the empty string are refused, so std::stoi and std::stol behind this check
// cannot fail for want of a number.
bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        // isdigit() is undefined for negative values, which a plain char above 127 may be; hence
        // the cast.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

connect_target parse_connect_target(const std::string& text) {
    // Only builds the error; each caller throws it.
    const auto bad = [&text](const char* why) {
        return option_error("fbmirror: -connect " + text + ": " + why +
                            " (HOST, HOST:PORT or [IPV6]:PORT)");
    };
    connect_target target;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) throw bad("no ] after the IPv6 address");
        // For "[::1]:5501" the bracket closes at 4: the host is the 3 characters from 1, "::1",
        // and the port starts at 6. "[]" gives an empty host, refused below.
        target.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') throw bad("junk after the IPv6 address");
            port = text.substr(close + 2);
            if (port.empty()) throw bad("no port after the colon");
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        target.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) throw bad("no port after the colon");
    } else {
        // With two or more colons nothing tells a port from the address: "fe80::1:5500" is all
        // host, and the port stays at its default.
        target.host = text;  // a name, an IPv4 address or a bare IPv6 address
    }
    if (target.host.empty()) throw bad("no host");
    if (!port.empty()) {
        // The order matters: at most five digits reach std::stoi, so the largest value is 99999
        // and it cannot overflow.
        if (!all_digits(port) || port.size() > 5 || std::stoi(port) < 1 ||
            std::stoi(port) > 65535) {
            throw bad("the port must be a number from 1 to 65535");
        }
        target.port = std::stoi(port);
    }
    return target;
}

void take_connect_environment(const char* value, options& taken) {
    if (value == nullptr) return;
    std::string one;
    for (const char* p = value;; ++p) {
        // The closing NUL counts as a separator too, so the last target is stored before the loop
        // ends.
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\t' || *p == '\n') {
            // Runs of separators leave nothing between them: "a, b:5501" gives two targets, not
            // three. If a later one is bad, those before it are already in taken.
            if (!one.empty()) taken.connect.push_back(parse_connect_target(one));
            one.clear();
            if (*p == '\0') break;
            continue;
        }
        one += *p;
    }
}

void take_output_environment(const char* value, options& taken) {
    if (value == nullptr || !taken.output.empty()) return;
    std::string name = value;
    // A settings file's value may keep the blanks around it.
    const auto first = name.find_first_not_of(" \t\n");
    const auto last = name.find_last_not_of(" \t\n");
    // " HDMI-A-1\n" has first 1 and last 8, so 8 characters are kept. A value of blanks alone
    // counts as no name.
    taken.output = first == std::string::npos ? "" : name.substr(first, last - first + 1);
}

options take_options(int& argc, char** argv, const std::string& default_device) {
    options taken;
    taken.device = default_device;
    // The next slot for an argument that stays; argv[0] is left alone. It never passes i, so only
    // entries already read are overwritten.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-device") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                throw option_error("fbmirror: -device needs the path of a display device");
            }
            // Stepping over the value keeps it from being read as an option or left for the
            // library. Given twice, the last -device wins, whereas -connect collects.
            taken.device = argv[++i];
            continue;
        }
        if (std::strcmp(arg, "-output") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                throw option_error("fbmirror: -output needs the name of a connector (HDMI-A-1)");
            }
            taken.output = argv[++i];
            continue;
        }
        if (std::strcmp(arg, "-version") == 0 || std::strcmp(arg, "--version") == 0) {
            taken.version = true;
            continue;
        }
        if (std::strcmp(arg, "-connect") == 0) {
            if (i + 1 >= argc) throw option_error("fbmirror: -connect needs HOST[:PORT]");
            taken.connect.push_back(parse_connect_target(argv[++i]));
            continue;
        }
        if (std::strcmp(arg, "-repeaterid") == 0) {
            // Kept as text, since 200 digits fit no integer type. The relay sends "ID:" and the
            // number in 250 bytes, which this limit leaves room for.
            if (i + 1 >= argc || !all_digits(argv[i + 1]) || std::strlen(argv[i + 1]) > 200) {
                throw option_error("fbmirror: -repeaterid needs the number the viewer waits for");
            }
            taken.repeater_id = argv[++i];
            continue;
        }
        if (std::strcmp(arg, "-idlepass") == 0) {
            // A missing value becomes the empty string, which all_digits() refuses.
            const std::string value = i + 1 < argc ? argv[i + 1] : "";
            // Four digits are enough for the upper bound of 1000 and keep std::stol from
            // overflowing.
            if (!all_digits(value) || value.size() > 4 || std::stol(value) < idle_pass_min_ms ||
                std::stol(value) > idle_pass_max_ms) {
                throw option_error("fbmirror: -idlepass takes milliseconds from " +
                                   std::to_string(idle_pass_min_ms) + " to " +
                                   std::to_string(idle_pass_max_ms));
            }
            taken.idle_pass_ms = std::stol(value);
            ++i;
            continue;
        }
        if (std::strcmp(arg, "-nolisten") == 0) {
            taken.no_listen = true;
            continue;
        }
        if (std::strcmp(arg, "-tls") == 0) {
            taken.tls = true;
            continue;
        }
        if (std::strcmp(arg, "-help") == 0 || std::strcmp(arg, "--help") == 0) {
            taken.help = true;
            continue;
        }
        argv[kept++] = argv[i];
    }
    // "fbmirror -tls -x 1" leaves "fbmirror -x 1": kept is 3, and argv[3] becomes the terminating
    // null. argc changes only here, so after a throw it still has its old value while argv may be
    // partly shifted.
    argv[kept] = nullptr;
    argc = kept;
    return taken;
}

// The range and defaults in this text are literals: a change to idle_pass_min_ms, idle_pass_max_ms
// or the default port has to be made here too.
std::string usage(const std::string& default_device) {
    return "fbmirror options:\n"
           "-device PATH            the display to mirror: a framebuffer (/dev/fbN) or a DRM card\n"
           "                        (/dev/dri/cardN); default " +
           default_device +
           "\n"
           "-output NAME            the output of a DRM card to serve, by its connector's name\n"
           "                        (HDMI-A-1, DSI-1; also FBMIRROR_OUTPUT); default the first\n"
           "                        connected one that shows something\n"
           "-connect HOST[:PORT]    connect out to a listening viewer or repeater (port 5500 by\n"
           "                        default; repeatable, also FBMIRROR_CONNECT), again whenever\n"
           "                        the connection fails or ends\n"
           "-repeaterid ID          say ID:ID to each -connect target first (a repeater)\n"
           "-nolisten               serve only the -connect targets, listen on no port\n"
           "-idlepass MS            the longest pause between two passes over a still screen\n"
           "                        while viewers watch, 10 to 1000 ms (default 100)\n"
           "-tls                    VeNCrypt TLS (X509None, X509Vnc with a password) with the\n"
           "                        certificate of -sslcertfile/-sslkeyfile; nothing unencrypted\n"
           "-version, --version     print the versions of fbmirror and LibVNCServer and exit\n"
           "-help, --help           this text, then LibVNCServer's options (ends the start)\n";
}

}  // namespace fbmirror

// fbmirror's own command-line options. They are taken out of the command line before the library
// reads the rest, so every library option works as the library defines it.
#pragma once

#include <stdexcept>
#include <string>

namespace fbmirror {

struct options {
    std::string device;    // -device PATH: /dev/fbN or /dev/dri/cardN
    bool version = false;  // -version: say which version this is and stop
    bool help = false;     // -help: also handed on, so the library prints its usage text too
};

// A bad option of fbmirror's own; what() is the line to print.
struct option_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads fbmirror's options from argv[1...argc-1] and removes them, leaving the library's (and
// "-help") in order. Throws option_error.
options take_options(int& argc, char** argv, const std::string& default_device);

// fbmirror's own options, as -help lists them before the library's.
std::string usage(const std::string& default_device);

}  // namespace fbmirror

#include "service/options.hpp"

#include <cstring>

namespace fbmirror {

options take_options(int& argc, char** argv, const std::string& default_device) {
    options taken;
    taken.device = default_device;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-device") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                throw option_error("fbmirror: -device needs the path of a display device");
            }
            taken.device = argv[++i];
            continue;
        }
        if (std::strcmp(arg, "-version") == 0) {
            taken.version = true;
            continue;
        }
        if (std::strcmp(arg, "-help") == 0) taken.help = true;
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
    return taken;
}

std::string usage(const std::string& default_device) {
    return "fbmirror options:\n"
           "-device PATH            the display to mirror: a framebuffer (/dev/fbN) or a DRM card\n"
           "                        (/dev/dri/cardN); default " +
           default_device +
           "\n"
           "-version                print the versions of fbmirror and LibVNCServer and exit\n"
           "-help                   this text, then LibVNCServer's options\n";
}

}  // namespace fbmirror

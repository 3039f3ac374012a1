// kmsprobe: reads a DRM card's scanout through the capture library's drm_scanout, as the server
// will, and checks inside the test VM what it reads: every pass that shows a new frame of
// kmsdraw's (or fbdraw's) counter pattern is compared pixel for pixel with the frame its marker
// names. Static, linking only the capture library and the privilege drop.
//
//   kmsprobe watch [card=PATH] [seconds=S] [interval_ms=10] [privsep=1|drop=1 [user=nobody]]
//   kmsprobe bench [source=drm|fbdev] [card=PATH] [fb=/dev/fb0] [passes=N] [privsep=1]
//   kmsprobe idle [card=PATH] [seconds=S] [pass_ms=100] [watch_ms=0]
//
// watch runs until SIGTERM or S seconds and prints a line for every new buffer, mode change and
// loss of the picture, then a summary (and on SIGUSR1 the same, as "probe: summary N passes=..."):
//   probe: passes=N views=V null=Z exact=E wrong=W raced=R unreadable=U stale=T modes=M pages=P
//          buffers=B seeds=K last_seed=S last_exact=0|1 last_fb=F
// (wrong: frames that never read exactly while shown; raced: frames the client drew anew while
// they were being read; seeds: distinct frames read exactly)
// With privsep=1 the card is reached through the privileged helper, and the probe drops every
// privilege first (as the server does): "probe: pid=P monitor=M" tells where to look. drop=1
// drops them and reads the card directly, without a helper.
// bench times `passes` refresh()+scan passes over an unchanged frame and prints
//   bench: source=drm|fbdev passes=N pass_ns=X refresh_ns=Y scan_ns=Z
// idle looks through the privileged helper every pass_ms (0: once) for S seconds, as the server's
// idle passes do while a viewer watches a still screen, with the helper watching for flips for
// watch_ms after each look, and prints what that cost the helper and the whole guest:
//   idle: seconds=S pass_ms=P watch_ms=W looks=L helper_ns=H busy_ns=B
// (helper_ns: the helper's run time, /proc/PID/schedstat; busy_ns: every processor's time not
// idle, /proc/stat, in steps of 10 ms)
// Under qemu -icount shift=0 a guest nanosecond is one instruction.
#include "capture/drm_monitor.hpp"
#include "capture/drm_scanout.hpp"
#include "capture/framebuffer.hpp"
#include "capture/frame_scan.hpp"
#include "service/privileges.hpp"
#include "tests/vm/pattern.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fbmirror {
namespace {

volatile sig_atomic_t stop = 0;
volatile sig_atomic_t report = 0;

void on_signal(int sig) {
    if (sig == SIGUSR1) {
        report = 1;
    } else {
        stop = 1;
    }
}

std::map<std::string, std::string> options(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq == nullptr) {
            std::fprintf(stderr, "kmsprobe: arguments are key=value, not '%s'\n", argv[i]);
            std::exit(2);
        }
        o[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    return o;
}

std::string get(const std::map<std::string, std::string>& o, const char* key, const char* fallback) {
    const auto it = o.find(key);
    return it == o.end() ? fallback : it->second;
}

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

uint32_t load(const uint8_t* p, uint32_t bpp) {
    if (bpp == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    if (bpp == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
#else
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
#endif
}

fbm_format format_of(const frame_layout& l) {
    return {l.bytes_per_pixel * 8, {l.red.offset, l.red.length}, {l.green.offset, l.green.length},
            {l.blue.offset, l.blue.length}};
}

// The bits of a pixel value that are colour: the rest (alpha, padding) is ignored, as the
// server ignores it.
uint32_t colour_mask(const frame_layout& l) {
    const fbm_format f = format_of(l);
    return fbm_pack(&f, 0xffffff);
}

const uint8_t* pixel_at(const frame_view& v, uint32_t x, uint32_t y) {
    return v.first_byte + size_t{y} * v.layout.stride + size_t{x} * v.layout.bytes_per_pixel;
}

// The seed the counter pattern's marker holds, or -1 when there is no marker (seed 0 included).
int64_t read_marker(const frame_view& v) {
    if (v.layout.width < FBM_MARK_CELL * FBM_MARK_BITS || v.layout.height < FBM_MARK_CELL) {
        return -1;
    }
    const uint32_t mask = colour_mask(v.layout);
    uint32_t seed = 0;
    for (uint32_t bit = 0; bit < FBM_MARK_BITS; ++bit) {
        const uint32_t value =
            load(pixel_at(v, bit * FBM_MARK_CELL + FBM_MARK_CELL / 2, FBM_MARK_CELL / 2),
                 v.layout.bytes_per_pixel) & mask;
        if (value != 0 && value != mask) {
            return -1;
        }
        seed = seed << 1 | (value == mask ? 1u : 0u);
    }
    // All black is a blank screen, not a frame: the patterns drawn use seeds from 1.
    return seed == 0 ? int64_t{-1} : int64_t{seed};
}

// Pixels of the visible frame that differ from the counter frame `seed`, and where the first and
// last of them are, with what they hold and should hold.
struct mismatch {
    uint64_t count = 0;
    std::string where;
};

mismatch wrong_pixels(const frame_view& v, uint32_t seed) {
    const fbm_format f = format_of(v.layout);
    const uint32_t mask = colour_mask(v.layout);
    const uint32_t w = v.layout.width, h = v.layout.height, bpp = v.layout.bytes_per_pixel;
    mismatch m;
    std::string last;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = v.first_byte + size_t{y} * v.layout.stride;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t want = fbm_pack(&f, fbm_pattern_rgb(fbm_pattern_counter, seed, x, y, w, h));
            const uint32_t got = load(row + size_t{x} * bpp, bpp) & mask;
            if (got != want) {
                char text[64];
                std::snprintf(text, sizeof text, "%u,%u=%#x(want %#x)", x, y, got, want);
                (m.count++ == 0 ? m.where : last) = text;
            }
        }
    }
    if (!last.empty()) {
        m.where += " .. " + last;
    }
    return m;
}

std::unique_ptr<card_access> access_for(const std::map<std::string, std::string>& o,
                                        const std::string& card) {
    if (get(o, "privsep", "0") != "1") {
        if (get(o, "drop", "0") == "1") {
            // The server's side alone, without the helper: what a server without
            // CAP_SYS_ADMIN would see.
            const std::string failed = drop_privileges(get(o, "user", "nobody"));
            if (!failed.empty()) {
                std::fprintf(stderr, "%s\n", failed.c_str());
                std::exit(1);
            }
        }
        return direct_card_access(card);
    }
    auto monitor = drm_monitor::start(card);
    const pid_t monitor_pid = monitor->pid();
    const std::string failed = drop_privileges(get(o, "user", "nobody"));
    if (!failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        std::exit(1);
    }
    std::printf("probe: pid=%d monitor=%d uid=%d capabilities=%s\n", static_cast<int>(getpid()),
                static_cast<int>(monitor_pid), static_cast<int>(getuid()),
                holds_no_capabilities() ? "none" : "some");
    std::fflush(stdout);
    return monitor;
}

int watch(const std::map<std::string, std::string>& o) {
    const std::string card = get(o, "card", "/dev/dri/card0");
    const long seconds = std::stol(get(o, "seconds", "0"));
    const long interval_ms = std::stol(get(o, "interval_ms", "10"));
    drm_scanout source(card, access_for(o, card));
    std::printf("probe: watching %s%s\n", card.c_str(), source.view().first_byte ? "" : " (nothing shown yet)");
    if (source.view().first_byte) {
        std::printf("probe: geometry %s\n", source.geometry_line().c_str());
    }
    std::fflush(stdout);

    uint64_t passes = 0, views = 0, nulls = 0, exact = 0, wrong = 0, unreadable = 0, stale = 0,
             modes = 0, pages = 0, raced = 0;
    std::set<std::pair<uint32_t, const uint8_t*>> buffers;
    int64_t max_seed = -1, last_seed = -1;
    bool last_exact = false;
    const uint8_t* checked_page = nullptr;
    int64_t checked_seed = -2;
    uint32_t checked_fb = 0;
    mismatch last_wrong;
    std::set<int64_t> exact_seeds;
    bool was_null = source.view().first_byte == nullptr;
    unsigned reports = 0;
    auto print_summary = [&](const std::string& prefix) {
        std::printf("probe: %spasses=%llu views=%llu null=%llu exact=%llu wrong=%llu raced=%llu "
                    "unreadable=%llu stale=%llu modes=%llu pages=%llu buffers=%zu seeds=%zu "
                    "last_seed=%lld last_exact=%d last_fb=%u\n",
                    prefix.c_str(), static_cast<unsigned long long>(passes),
                    static_cast<unsigned long long>(views), static_cast<unsigned long long>(nulls),
                    static_cast<unsigned long long>(exact), static_cast<unsigned long long>(wrong),
                    static_cast<unsigned long long>(raced),
                    static_cast<unsigned long long>(unreadable),
                    static_cast<unsigned long long>(stale), static_cast<unsigned long long>(modes),
                    static_cast<unsigned long long>(pages), buffers.size(), exact_seeds.size(),
                    static_cast<long long>(last_seed), last_exact ? 1 : 0, source.fb_id());
        std::fflush(stdout);
    };
    const int64_t end = seconds > 0 ? now_ns() + seconds * 1000000000LL : INT64_MAX;
    while (!stop && now_ns() < end) {
        if (report) {
            report = 0;
            if (checked_seed >= 0 && !last_exact) {
                std::printf("probe: now fb=%u seed=%lld wrong=%llu at %s\n", checked_fb,
                            static_cast<long long>(checked_seed),
                            static_cast<unsigned long long>(last_wrong.count),
                            last_wrong.where.c_str());
            }
            print_summary("summary " + std::to_string(++reports) + " ");
        }
        ++passes;
        const display_change change = source.refresh();
        const frame_view v = source.view();
        // Nothing shown: no page yet, or the black one the source serves meanwhile.
        if (v.first_byte == nullptr || !source.card_open()) {
            ++nulls;
            if (!was_null) {
                std::printf("probe: pass=%llu nothing shown (card %s)\n",
                            static_cast<unsigned long long>(passes),
                            source.card_open() ? "open" : "closed");
                std::fflush(stdout);
            }
            was_null = true;
            last_exact = false;
            max_seed = -1;  // the next client counts afresh
            checked_page = nullptr;
            checked_seed = -2;
            usleep(static_cast<useconds_t>(interval_ms * 1000));
            continue;
        }
        ++views;
        if (change == display_change::mode) {
            ++modes;
        } else if (change == display_change::page) {
            ++pages;
        }
        const bool new_buffer = buffers.insert({source.fb_id(), v.first_byte}).second;
        if (change == display_change::mode || was_null) {
            std::printf("probe: pass=%llu %s geometry %s\n", static_cast<unsigned long long>(passes),
                        change == display_change::mode ? "mode" : "page",
                        source.geometry_line().c_str());
        }
        was_null = false;
        const int64_t seed = read_marker(v);
        if (v.first_byte != checked_page || seed != checked_seed) {
            // A new state: the one before counts as wrong if it never read exactly.
            if (checked_seed >= 0 && !last_exact) {
                ++wrong;
                std::printf("probe: pass=%llu fb=%u seed=%lld wrong=%llu at %s\n",
                            static_cast<unsigned long long>(passes), checked_fb,
                            static_cast<long long>(checked_seed),
                            static_cast<unsigned long long>(last_wrong.count),
                            last_wrong.where.c_str());
            }
            checked_page = v.first_byte;
            checked_seed = seed;
            checked_fb = source.fb_id();
            last_exact = false;
            if (seed >= 0) {
                if (seed < max_seed && max_seed - seed < 1000) {
                    ++stale;
                }
                max_seed = std::max(max_seed, seed);
            }
        }
        if (seed < 0) {
            ++unreadable;
        } else if (!last_exact) {
            // Checked again until it reads exactly: a frame may still be being drawn.
            last_wrong = wrong_pixels(v, static_cast<uint32_t>(seed));
            last_exact = last_wrong.count == 0;
            if (last_exact) {
                ++exact;
                exact_seeds.insert(seed);
            } else if (read_marker(v) != seed || source.refresh() != display_change::none ||
                       source.view().first_byte != v.first_byte) {
                // The client flipped away from this buffer and drew its next frame into it while
                // it was being read (nothing waits for a vertical blank): not a wrong frame, a
                // frame the reader was too slow for. The next pass reads what is shown then.
                ++raced;
                checked_seed = -2;
                checked_page = nullptr;
            }
        }
        last_seed = seed;
        if (new_buffer) {
            std::printf("probe: pass=%llu fb=%u seed=%lld new buffer\n",
                        static_cast<unsigned long long>(passes), source.fb_id(),
                        static_cast<long long>(seed));
        }
        std::fflush(stdout);
        usleep(static_cast<useconds_t>(interval_ms * 1000));
    }
    if (checked_seed >= 0 && !last_exact) {
        ++wrong;
        std::printf("probe: end fb=%u seed=%lld wrong=%llu at %s\n", checked_fb,
                    static_cast<long long>(checked_seed),
                    static_cast<unsigned long long>(last_wrong.count), last_wrong.where.c_str());
    }
    print_summary("");
    return 0;
}

channel_shifts shifts_of(const frame_layout& l) {
    auto shift = [](const channel& c) { return static_cast<int32_t>(c.offset + c.length) - 5; };
    return {shift(l.red), shift(l.green), shift(l.blue)};
}

// What one pass of the server costs over a frame that does not change.
int bench(const std::map<std::string, std::string>& o) {
    const std::string kind = get(o, "source", "drm");
    const long passes = std::stol(get(o, "passes", "1000"));
    // Both sources behind the interface the server scans through.
    std::unique_ptr<display_source> source;
    if (kind == "drm") {
        const std::string card = get(o, "card", "/dev/dri/card0");
        source = std::make_unique<drm_scanout>(card, access_for(o, card));
        if (!source->view().first_byte) {
            std::fprintf(stderr, "kmsprobe: %s shows nothing\n", card.c_str());
            return 1;
        }
        std::printf("bench: geometry %s\n", source->geometry_line().c_str());
    } else {
        auto fb = framebuffer::open(get(o, "fb", "/dev/fb0").c_str());
        fb->map();
        source = std::move(fb);
    }
    const frame_layout layout = source->view().layout;
    const pixel_converter convert(layout, shifts_of(layout));
    std::vector<uint8_t> seen(size_t{layout.width} * layout.height * layout.bytes_per_pixel);
    std::vector<uint16_t> out(size_t{layout.width} * layout.height);
    auto refresh = [&]() -> const uint8_t* {
        source->refresh();
        return source->view().first_byte;
    };
    auto scan = [&](const uint8_t* page) {
        return scan_frame_rows(page, seen.data(), out.data(), layout, convert, rotation::none);
    };
    // Warm up: the first scan finds everything changed.
    for (int i = 0; i < 3; ++i) {
        scan(refresh());
    }
    int64_t t0 = now_ns();
    uint64_t changed = 0;
    for (long i = 0; i < passes; ++i) {
        changed += !scan(refresh()).empty();
    }
    const int64_t pass_ns = (now_ns() - t0) / passes;
    t0 = now_ns();
    for (long i = 0; i < passes; ++i) {
        refresh();
    }
    const int64_t refresh_ns = (now_ns() - t0) / passes;
    const uint8_t* page = refresh();
    t0 = now_ns();
    for (long i = 0; i < passes; ++i) {
        changed += !scan(page).empty();
    }
    const int64_t scan_ns = (now_ns() - t0) / passes;
    std::printf("bench: source=%s%s size=%ux%ux%u passes=%ld pass_ns=%lld refresh_ns=%lld "
                "scan_ns=%lld changed=%llu\n",
                kind.c_str(), get(o, "privsep", "0") == "1" ? "+privsep" : "", layout.width,
                layout.height, layout.bytes_per_pixel * 8, passes,
                static_cast<long long>(pass_ns), static_cast<long long>(refresh_ns),
                static_cast<long long>(scan_ns), static_cast<unsigned long long>(changed));
    return 0;
}

}  // namespace
}  // namespace fbmirror

namespace fbmirror {
namespace {

// The run time of process `pid` so far, in nanoseconds.
long long run_ns(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    long long ns = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
        std::fclose(f);
    }
    return ns;
}

// The time every processor spent not idle so far, in nanoseconds (in steps of a clock tick).
long long busy_ns() {
    FILE* f = std::fopen("/proc/stat", "r");
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld", &user, &nice, &system, &idle,
                        &iowait, &irq, &softirq) != 7) {
            user = -1;
        }
        std::fclose(f);
    }
    return (user + nice + system + irq + softirq) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

int idle(const std::map<std::string, std::string>& o) {
    const std::string card = get(o, "card", "/dev/dri/card0");
    const long seconds = std::stol(get(o, "seconds", "20"));
    const long pass_ms = std::stol(get(o, "pass_ms", "100"));
    auto monitor = drm_monitor::start(card);
    drm_monitor* helper = monitor.get();
    helper->watch_flips(std::chrono::milliseconds(std::stol(get(o, "watch_ms", "0"))));
    drm_scanout source(card, std::move(monitor));
    if (!source.view().first_byte) {
        std::fprintf(stderr, "kmsprobe: %s shows nothing\n", card.c_str());
        return 1;
    }
    const long long helper_before = run_ns(helper->pid()), busy_before = busy_ns();
    const int64_t end = now_ns() + int64_t{seconds} * 1000000000;
    long looks = 0;
    while (now_ns() < end && !stop) {
        if (pass_ms > 0) {
            source.refresh();
            ++looks;
        }
        const long sleep_ms = pass_ms > 0 ? pass_ms : 100;
        const timespec pause{sleep_ms / 1000, (sleep_ms % 1000) * 1000000};
        nanosleep(&pause, nullptr);
    }
    std::printf("idle: seconds=%ld pass_ms=%ld watch_ms=%s looks=%ld helper_ns=%lld busy_ns=%lld\n",
                seconds, pass_ms, get(o, "watch_ms", "0").c_str(), looks,
                run_ns(helper->pid()) - helper_before, busy_ns() - busy_before);
    return 0;
}

}  // namespace
}  // namespace fbmirror

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = fbmirror::on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "watch") {
            return fbmirror::watch(fbmirror::options(argc, argv));
        }
        if (command == "bench") {
            return fbmirror::bench(fbmirror::options(argc, argv));
        }
        if (command == "idle") {
            return fbmirror::idle(fbmirror::options(argc, argv));
        }
    } catch (const fbmirror::display_error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: kmsprobe watch|bench|idle [key=value...]\n");
    return 2;
}

// Runs a fixed number of scan passes, for counting instructions under callgrind, which are
// repeatable where wall times on a shared machine are not. bench/instructions drives it.
//
//   scan_passes reference|scan|memcmp SCENARIO WIDTH HEIGHT PASSES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/scan_workload.hpp"

namespace fbmirror::bench {

// Kept out of line so that callgrind can count exactly the passes.
__attribute__((noinline)) void reference_passes(workload& w, int passes) {
    for (int i = 0; i < passes; ++i) {
        // next_live flips before it returns, so the first pass scans frames[1] while seen holds
        // frames[0]. The scenario's change is therefore there from the first pass, with no
        // warm-up.
        dirty_box box =
            scan_words(w.next_live(), w.seen.data(), w.out.data(), w.width, w.height, w.shifts);
        asm volatile("" : : "g"(&box) : "memory");
    }
}

__attribute__((noinline)) void scan_passes(workload& w, int passes) {
    for (int i = 0; i < passes; ++i) {
        // Uses the same buffers as the reference, viewed as bytes and 16-bit pixels, so both
        // process identical frames.
        dirty_box box = scan_frame_rows(reinterpret_cast<const uint8_t*>(w.next_live()),
                                        reinterpret_cast<uint8_t*>(w.seen.data()),
                                        reinterpret_cast<uint16_t*>(w.out.data()), w.layout,
                                        w.convert, rotation::none);
        asm volatile("" : : "g"(&box) : "memory");
    }
}

__attribute__((noinline)) void memcmp_passes(workload& w, int passes) {
    for (int i = 0; i < passes; ++i) {
        // The two buffers are equal, so the comparison has no early difference to stop at. The
        // scenario has no effect here, as frames[1] is not read.
        int result = std::memcmp(w.frames[0].data(), w.same_as_first.data(), w.bytes());
        // The memory clobber also stops the compiler from computing the comparison once and
        // reusing it for later passes.
        asm volatile("" : : "g"(&result) : "memory");
    }
}

}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s reference|scan|memcmp SCENARIO WIDTH HEIGHT PASSES\n",
                     argv[0]);
        return 2;
    }
    const std::string impl = argv[1], name = argv[2];
    scenario s = scenario::unchanged;
    // Kept apart from s, whose starting value is itself a valid scenario and could not signal an
    // unmatched name.
    bool known = false;
    for (scenario c :
         {scenario::unchanged, scenario::square, scenario::tenth_of_rows, scenario::every_word}) {
        if (name == name_of(c)) s = c, known = true;
    }
    const auto width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const int passes = std::atoi(argv[5]);
    // Width must be even because a 32-bit word holds two pixels: 321 would give 160 words a row
    // and lose one. Non-numeric arguments parse as 0 and are refused here, before the workload
    // allocates its frames.
    if (!known || width < 2 || width % 2 != 0 || height == 0 || passes <= 0) {
        std::fprintf(stderr, "scan_passes: bad scenario or size\n");
        return 2;
    }
    workload w(width, height, s);
    if (impl == "reference")
        reference_passes(w, passes);
    else if (impl == "scan")
        scan_passes(w, passes);
    else if (impl == "memcmp")
        memcmp_passes(w, passes);
    else {
        std::fprintf(stderr, "scan_passes: unknown implementation %s\n", impl.c_str());
        return 2;
    }
    return 0;
}

// Speed of the change scan against the per-word reference scan and the memory floors, at the
// common panel sizes. Prints the ratios the scan is judged by after the usual table.
//
//   build/bench/scan_bench [--benchmark_min_time=0.2]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/scan_workload.hpp"

namespace fbmirror::bench {
namespace {

struct panel {
    uint32_t width, height;
};
const panel panels[] = {{320, 240}, {800, 480}, {1280, 720}, {1920, 1080}};
const scenario scenarios[] = {scenario::unchanged, scenario::square, scenario::tenth_of_rows,
                              scenario::every_word};

void per_word_reference(benchmark::State& state, workload& w) {
    for (auto _ : state) {
        dirty_box box =
            scan_words(w.next_live(), w.seen.data(), w.out.data(), w.width, w.height, w.shifts);
        benchmark::DoNotOptimize(box);
    }
}

void product_scan(benchmark::State& state, workload& w) {
    for (auto _ : state) {
        dirty_box box = scan_frame_rows(reinterpret_cast<const uint8_t*>(w.next_live()),
                                        reinterpret_cast<uint8_t*>(w.seen.data()),
                                        reinterpret_cast<uint16_t*>(w.out.data()), w.layout,
                                        w.convert, rotation::none);
        benchmark::DoNotOptimize(box);
    }
}

// Any scan reads the live frame and the last copy once: memcmp of two equal frames.
void memcmp_floor(benchmark::State& state, workload& w) {
    for (auto _ : state) {
        int result = std::memcmp(w.frames[0].data(), w.same_as_first.data(), w.bytes());
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
}

// A scan of a fully changed frame at least reads the live frame and writes both copies.
void copy_and_write_floor(benchmark::State& state, workload& w) {
    for (auto _ : state) {
        const uint32_t* live = w.next_live();
        std::memcpy(w.seen.data(), live, w.bytes());
        std::memcpy(w.out.data(), live, w.bytes());
        benchmark::ClobberMemory();
    }
}

std::string key(const panel& p, scenario s) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "/" + name_of(s);
}

// Remembers the time per pass of every run, to print the ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;  // "impl/WxH/scenario" -> ns per pass

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

double time_of(const ratio_reporter& r, const std::string& impl, const std::string& k) {
    const auto it = r.ns.find(impl + "/" + k);
    return it == r.ns.end() ? 0.0 : it->second;
}

}  // namespace
}  // namespace fbmirror::bench

int main(int argc, char** argv) {
    using namespace fbmirror::bench;
    std::map<std::string, std::unique_ptr<workload>> workloads;
    for (const panel& p : panels) {
        for (scenario s : scenarios) {
            const std::string k = key(p, s);
            workload* w = (workloads[k] = std::make_unique<workload>(p.width, p.height, s)).get();
            auto add = [&](const char* impl, void (*fn)(benchmark::State&, workload&)) {
                benchmark::RegisterBenchmark((std::string(impl) + "/" + k).c_str(),
                                             [fn, w](benchmark::State& st) { fn(st, *w); })
                    ->Unit(benchmark::kMicrosecond);
            };
            add("reference", per_word_reference);
            add("scan", product_scan);
            add("memcmp", memcmp_floor);
            if (s == scenario::every_word) add("copywrite", copy_and_write_floor);
        }
    }
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-22s %12s %12s %14s %14s\n", "frame/scenario", "scan us", "scan/memcmp",
                "reference/scan", "scan/copywrite");
    for (const panel& p : panels) {
        for (scenario s : scenarios) {
            const std::string k = key(p, s);
            const double scan = time_of(reporter, "scan", k);
            if (scan == 0) continue;
            const double floor = time_of(reporter, "memcmp", k);
            const double reference = time_of(reporter, "reference", k);
            const double copy = time_of(reporter, "copywrite", k);
            std::printf("%-22s %12.1f %12.2f %14.2f", k.c_str(), scan, scan / floor,
                        reference / scan);
            if (copy > 0) std::printf(" %14.2f", scan / copy);
            std::printf("\n");
        }
    }
    benchmark::Shutdown();
    return 0;
}

// ipc_bench: round-trip time of a trivial command call in the real web view, from the page's
// invoke to its answer. The page times 1,000 sequential calls of "echo" with performance.now()
// and hands the figures back through "report"; this program prints p50 and p99 and exits.
// Goal: p50 under 1 ms. Needs a display: `xvfb-run -a build/bench/ipc_bench`. With --smoke the
// page makes ten calls: a check that the benchmark runs, whose figures mean nothing.

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "vantrel/fw/app.hpp"
#include "bench_context.hpp"
#include "embedded_pages.hpp"

namespace {

using namespace vantrel;

bool smoke = false;

void report(const nlohmann::json& args) {
    std::vector<double> times = args.at("times").get<std::vector<double>>();
    std::sort(times.begin(), times.end());
    double total = args.at("total").get<double>();
    std::printf("invoke round trip, %zu sequential calls of a trivial command\n", times.size());
    std::printf("  p50  %.3f ms\n  p99  %.3f ms\n", bench::percentile(times, 0.50), bench::percentile(times, 0.99));
    std::printf("  mean %.3f ms back to back (%.0f ms for %zu calls)\n",
                total / static_cast<double>(times.size()), total, times.size());
}

bool handle(fw::AppHandle app, fw::Invoke&& call) {
    if (call.command == "sizes") {
        call.resolver.resolve(nlohmann::json{{"warm_up", smoke ? 2 : 100}, {"calls", smoke ? 10 : 1000}});
        return true;
    }
    if (call.command == "echo") {
        call.resolver.resolve(call.args);
        return true;
    }
    if (call.command == "report") {
        bench::finish(app, std::move(call), &report);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    return bench::run_host("ipc_bench", &handle,
                           bench::bench_context(pages::embedded_pages(), "com.vantrel.ipc-bench", {"sizes", "echo", "report"}));
}

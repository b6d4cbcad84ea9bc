// Peak memory and throughput of an update install: a package of 5 MiB and one of 50 MiB are
// served by a loopback HTTPS server (test CA), signed by the real minisign tool with each of
// its two algorithms (prehashed, and the legacy one over the whole file), and installed over a
// stand-in program file by fw::updater::download_and_install. Each run is a child process of
// its own, so its peaks are its own. Two figures:
// - the growth of the peak of anonymous memory (heap and stacks; RssAnon, sampled every
//   millisecond during the install): it should stay flat while the package grows, because the
//   package is streamed to disk and hashed in blocks, and the legacy check reads a map of the
//   written file instead of a copy;
// - the growth of VmHWM, the peak resident memory, which also counts the file pages that the
//   legacy check maps: those belong to the page cache and the kernel may drop them at will.
//
// Run: build/bench/update_memory (--smoke: a package of 1 MiB with each algorithm, a check that
// the benchmark runs, whose figures mean nothing)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../framework/tests/update_server.hpp"
#include "vantrel/fw/plugins/updater.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = vantrel::fw::updater;
using vantrel::testing::UpdateServer;

constexpr std::size_t kMiB = 1024 * 1024;

// A "<name>:" line of /proc/self/status, in KiB.
long status_kib(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// The highest RssAnon seen while it runs, sampled every millisecond.
class AnonymousPeak {
public:
    AnonymousPeak()
        : thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  peak_ = std::max(peak_.load(), status_kib("RssAnon"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    long stop() {
        thread_.request_stop();
        thread_.join();
        return std::max(peak_.load(), status_kib("RssAnon"));
    }

private:
    std::atomic<long> peak_{status_kib("RssAnon")};
    std::jthread thread_;
};

// Random bytes written in blocks, so making the package does not raise this process's peak.
void write_package(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
    for (std::size_t written = 0; written < size; written += kMiB) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kMiB));
    }
}

int run(std::size_t mib, bool legacy) {
    UpdateServer keys;  // the test CA, server certificate and minisign keys; its own server idles
    auto package = keys.dir() / "package";
    auto size = mib * kMiB;
    write_package(package, size);
    auto command = "cd " + UpdateServer::quoted(keys.dir().string()) + " && minisign -S " + (legacy ? "-l " : "") +
                   "-s key.sec -m package >/dev/null 2>&1 && base64 -w0 package.minisig > package.minisig.b64";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "minisign could not sign the package\n");
        return 1;
    }
    auto signature = UpdateServer::read(keys.dir() / "package.minisig.b64");

    // The package is served from the file in blocks, so the server side holds no copy of it.
    httplib::SSLServer server((keys.dir() / "server.pem").c_str(), (keys.dir() / "server.key").c_str());
    server.Get("/package", [&](const httplib::Request&, httplib::Response& response) {
        auto file = std::make_shared<std::ifstream>(package, std::ios::binary);
        response.set_content_provider(
            size, "application/octet-stream",
            [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::vector<char> block(std::min<std::size_t>(length, 1 << 16));
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(block.data(), static_cast<std::streamsize>(block.size()));
                return sink.write(block.data(), static_cast<std::size_t>(file->gcount()));
            });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto program = keys.dir() / "program";
    UpdateServer::write(program, "old program");
    fs::permissions(program, fs::perms::owner_all);

    updater::Update update;
    update.version = "2.0.0";
    update.current_version = "1.0.0";
    update.download_url = "https://127.0.0.1:" + std::to_string(port) + "/package";
    update.signature = signature;
    update.pubkey = keys.pubkey();
    update.timeout = std::chrono::seconds(60);
    update.ca_file = keys.ca_file();

    std::uint64_t received = 0;
    long peak_before = status_kib("VmHWM");
    long anonymous_before = status_kib("RssAnon");
    AnonymousPeak anonymous;
    auto start = std::chrono::steady_clock::now();
    std::promise<std::expected<void, updater::UpdaterError>> outcome;
    updater::download_and_install(
        update, program, [&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; }, [] {},
        [&outcome](auto done) { outcome.set_value(std::move(done)); });
    auto installed = outcome.get_future().get();
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long anonymous_peak = anonymous.stop();
    long peak_after = status_kib("VmHWM");

    server.stop();
    thread.join();
    if (!installed) {
        std::fprintf(stderr, "install failed: %s\n", updater::updater_error_text(installed.error()).c_str());
        return 1;
    }
    if (fs::file_size(program) != size || received != size) {
        std::fprintf(stderr, "the installed program has the wrong size\n");
        return 1;
    }
    std::printf("%3zu MiB package, %-9s signature: anonymous peak growth %6ld KiB, VmHWM growth %6ld KiB; "
                "%.2f s, %.1f MiB/s (download, verify, install)\n",
                mib, legacy ? "legacy" : "prehashed", anonymous_peak - anonymous_before, peak_after - peak_before,
                seconds, static_cast<double>(mib) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    int failures = 0;
    for (bool legacy : {false, true}) {
        for (std::size_t mib : smoke ? std::vector<std::size_t>{1} : std::vector<std::size_t>{5, 50}) {
            std::fflush(stdout);
            pid_t child = ::fork();
            if (child == 0) {
                int result = run(mib, legacy);
                std::fflush(stdout);
                std::_Exit(result);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// concurrency: does a command still answer at once while many chats are held open? The loopback
// test service (vantrel-test-service, its own process) answers every chat with one event and
// then holds the stream open. The program's own command bodies, started on its worker pool as
// the dispatcher starts them, open 1, 64 and 1,000 such chats; with them held, the unrelated
// command `session` (keychain read, GET /auth/me) runs again and again. Prints, for each count,
// the time from starting `session` to its answer (p50, p99) and the process's thread count.
// Goal: p50 under 2 ms with 1,000 chats held, and the same thread count for 1 and 1,000.
//
// It needs a keychain: unless VANTREL_BENCH_IN_KEYRING is set it runs itself again inside a
// private D-Bus session with a gnome-keyring (desktop/tests/with_keyring.sh). With --smoke it
// holds 1 and 8 chats for 10 rounds: a check that the benchmark runs, whose figures mean nothing.

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_context.hpp"
#include "vantrel/desktop/commands/account.hpp"
#include "vantrel/desktop/commands/chat.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/desktop/session.hpp"
#include "vantrel/desktop/state.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

int rounds = 200;
constexpr auto kGiveUp = std::chrono::seconds(10);  // a command that never answers

// The test service as a child process; its first line of output is its port.
struct Service {
    pid_t pid = -1;
    int port = 0;

    Service() {
        int out[2];
        if (pipe(out) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* const args[] = {const_cast<char*>(TEST_SERVICE_PROGRAM), nullptr};
        const int spawned = posix_spawn(&pid, TEST_SERVICE_PROGRAM, &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* output = fdopen(out[0], "r");
        if (spawned != 0 || !output || std::fscanf(output, "%d", &port) != 1) {
            std::fprintf(stderr, "concurrency: %s did not start\n", TEST_SERVICE_PROGRAM);
            std::exit(1);
        }
        std::fclose(output);
    }
    ~Service() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    void control(const std::string& endpoint, const std::string& body = "{}") const {
        httplib::Client client("127.0.0.1", port);
        auto answer = client.Post(("/__control/" + endpoint).c_str(), body, "application/json");
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "concurrency: the service refused /__control/%s\n", endpoint.c_str());
            std::exit(1);
        }
    }
};

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    return -1;
}

// Starts a command body on the worker pool, as the dispatcher does; the future holds its answer.
template <class Start>
std::future<desktop::CommandResult> start_on_worker(Start start) {
    auto answered = std::make_shared<std::promise<desktop::CommandResult>>();
    auto answer = answered->get_future();
    fw::spawn([start = std::move(start), answered]() mutable {
        start([answered](desktop::CommandResult result) { answered->set_value(std::move(result)); });
    });
    return answer;
}

// The answer times of `rounds` commands started one after the other on a worker, in ascending
// order; nothing when one went unanswered.
template <class Start>
std::optional<std::vector<double>> time_answers(Start start) {
    std::vector<double> answer_ms;
    for (int round = 0; round < rounds; ++round) {
        auto begin = Clock::now();
        auto answer = start_on_worker(start);
        if (answer.wait_for(kGiveUp) != std::future_status::ready) return std::nullopt;
        answer_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (!answer.get()) {
            std::fprintf(stderr, "concurrency: the command failed\n");
            std::exit(1);
        }
    }
    std::sort(answer_ms.begin(), answer_ms.end());
    return answer_ms;
}

// Counts the chats that have received their first event.
struct Streaming {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// False when `session` did not answer: the held chats cannot be ended then.
bool measure(const Service& service, desktop::AppState& state, int held) {
    auto streaming = std::make_shared<Streaming>();
    std::vector<std::future<desktop::CommandResult>> chats;
    for (int i = 0; i < held; ++i) {
        chats.push_back(start_on_worker([&state, streaming](desktop::Answer answer) {
            auto first = std::make_shared<bool>(true);
            desktop::chat_send(state, client::ChatRequest{"hi", std::nullopt, std::nullopt, false, false},
                               [streaming, first](std::string) {
                                   if (std::exchange(*first, false)) {
                                       std::lock_guard lock(streaming->mutex);
                                       ++streaming->count;
                                       streaming->changed.notify_all();
                                   }
                                   return true;
                               },
                               std::move(answer));
        }));
    }
    int started = 0;
    {
        std::unique_lock lock(streaming->mutex);
        streaming->changed.wait_for(lock, std::chrono::seconds(60), [&] { return streaming->count == held; });
        started = streaming->count;
    }

    auto session_ms = time_answers([&state](desktop::Answer answer) { desktop::session(state, std::move(answer)); });
    const int threads = thread_count();
    std::printf("%5d chats held (%d streaming): ", held, started);
    if (!session_ms) {
        std::printf("session unanswered after %lld s; %d threads\n", static_cast<long long>(kGiveUp.count()), threads);
        return false;
    }
    // For reference: the part of `session` spent reading the keychain, which the network does not touch.
    auto keychain_ms = time_answers([&state](desktop::Answer answer) {
        (void)desktop::load_token(state.server_url.read());
        answer(nullptr);
    });
    std::printf("session answered in p50 %.3f ms, p99 %.3f ms (its keychain read alone: p50 %.3f ms); %d threads\n",
                bench::percentile(*session_ms, 0.5), bench::percentile(*session_ms, 0.99),
                bench::percentile(*keychain_ms, 0.5), threads);
    std::fflush(stdout);


    for (int i = 0; i < held; ++i) service.control("release");
    for (auto& chat : chats) chat.wait();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("VANTREL_BENCH_IN_KEYRING")) {
        setenv("VANTREL_BENCH_IN_KEYRING", "1", 1);
        std::vector<char*> args{const_cast<char*>("sh"), const_cast<char*>(WITH_KEYRING)};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("sh", args.data());
        std::perror("concurrency: sh");
        return 1;
    }
    // One descriptor per held stream.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    Service service;
    service.control("reply", R"({"method":"POST","path":"/api/v1/chat",)"
                             R"("reply":{"steps":[{"write":"event: meta\ndata: {}\n\n"},{"hold":true}]}})");
    desktop::AppState state;
    state.server_url.store(service.url());
    if (!desktop::store_token(service.url(), "token-alice")) {
        std::fprintf(stderr, "concurrency: the keychain refused the token\n");
        return 1;
    }
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    if (smoke) rounds = 10;
    std::printf("concurrency: `session` while chats are held open, %d rounds each%s\n", rounds,
                smoke ? " (smoke run: the figures mean nothing)" : "");
    bool answered = true;
    for (int held : smoke ? std::vector{1, 8} : std::vector{1, 64, 1000}) {
        answered = measure(service, state, held);
        if (!answered) break;
    }
    desktop::delete_token(service.url());
    return answered ? 0 : 2;
}

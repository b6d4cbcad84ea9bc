/*
 * Runs a program as a child process whose standard output and standard error go to two pipes,
 * reads both until each closes or a deadline passes, then reaps the child and packs the result
 * into a HostRun. The HostRun lookups search the captured output lines, and transcript joins the
 * exit code, the lines and standard error for failure messages.
 */
#include "host_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace vantrel::fw::test {

bool HostRun::has(const std::string& line) const { return find(line).has_value(); }

std::optional<std::size_t> HostRun::find(const std::string& line, std::size_t from) const {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return std::nullopt;
}

std::string HostRun::transcript() const {
    std::string text = "exit code " + std::to_string(exit_code) + "\n--- stdout\n";
    for (const auto& line : lines) text += line + "\n";
    return text + "--- stderr\n" + errors;
}

namespace {

// A trailing newline adds no empty last line: "a\n\nb" gives "a", "", "b", while "a\n" gives only
// "a" and empty text gives nothing.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

HostRun run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& environment,
                    int timeout_seconds) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_t child = fork();
    // Only the child gets here. After dup2 it closes all four pipe ends, so the child's copies do
    // not keep the parent's read ends from seeing end of file.
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        for (const auto& [name, value] : environment) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the copied parent's exit handlers.
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never see end of file.
    close(out[1]);
    close(err[1]);

    std::string stdout_text, stderr_text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_streams = 2;
    bool timed_out = false;
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        // A poll lasts at most 1000 ms, so the deadline is checked at least once a second. POLLHUP
        // is read too, to find the end of a stream.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            } else {
                (i == 0 ? stdout_text : stderr_text).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    // After a timeout, streams still open are closed here.
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);

    int status = 0;
    waitpid(child, &status, 0);
    HostRun run;
    // A timeout or a death by signal gives -1.
    run.exit_code = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.lines = split_lines(stdout_text);
    run.errors = stderr_text;
    return run;
}

}  // namespace vantrel::fw::test

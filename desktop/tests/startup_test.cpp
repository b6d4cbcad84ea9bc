// Start-up failures of the program: a panic in the context builder and a build failure both
// end the process with exit code 101 and their message on the standard error stream.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
    int exit_code = -1;  // -1 when the process did not exit normally
    std::string standard_error;
};

// The current environment without a display, with `home` as the home and configuration folders.
std::vector<std::string> headless_environment(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view variable(*entry);
        for (std::string_view dropped : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_CONFIG_HOME=",
                                         "XDG_DATA_HOME=", "XDG_CACHE_HOME="}) {
            if (variable.starts_with(dropped)) variable = {};
        }
        if (!variable.empty()) env.emplace_back(variable);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("NO_AT_BRIDGE=1");
    return env;
}

Outcome run_headless(const std::string& program, const std::filesystem::path& home) {
    std::vector<std::string> env = headless_environment(home);
    std::vector<char*> envp;
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program_copy = program;
    char* argv[] = {program_copy.data(), nullptr};

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);

    Outcome outcome;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
            outcome.standard_error.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    }
    close(pipe_fds[0]);
    return outcome;
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-startup-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Nothing is written; the platform libraries may create empty folders (~/.cache).
    bool home_has_no_files() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_))
            if (!entry.is_directory()) return false;
        return true;
    }

    std::filesystem::path home_;
};

TEST_F(StartupTest, PanicInContextBuilderEndsWith101BeforeTheBuild) {
    Outcome outcome = run_headless(CONTEXT_PANIC_PROGRAM, home_);
    EXPECT_EQ(outcome.exit_code, 101);
    // The builder's own message first, then the entry's; nothing from a build attempt after.
    EXPECT_EQ(outcome.standard_error,
              "context builder failed on thread 'app context cre' with a stack of 8388608 bytes\n"
              "the generated application context panicked during creation\n");
    EXPECT_TRUE(home_has_no_files());
}

TEST_F(StartupTest, BuildFailureWithoutDisplayEndsWith101) {
    Outcome outcome = run_headless(DESKTOP_PROGRAM, home_);
    EXPECT_EQ(outcome.exit_code, 101);
    // The program's message is the last line; the platform may warn before it.
    std::string_view text = outcome.standard_error;
    ASSERT_TRUE(text.ends_with('\n')) << text;
    text.remove_suffix(1);
    std::string_view last_line = text.substr(text.rfind('\n') + 1);
    constexpr std::string_view prefix = "启动 Vantrel 桌面客户端失败: ";
    EXPECT_TRUE(last_line.starts_with(prefix)) << outcome.standard_error;
    EXPECT_GT(last_line.size(), prefix.size()) << "the framework error's text is missing";
    EXPECT_TRUE(home_has_no_files());
}

}  // namespace

// The framework core in a real window: start-up order, window geometry, page-load events, the
// menu, exit codes, restart, command routing and persistence of website data. Each test runs
// the framework test host (fw_test_host) under the display the test runs in (Xvfb in CTest).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "host_process.hpp"

namespace vantrel::fw::test {
namespace {

// FW_TEST_HOST is a path supplied at compile time; page is the address the host loads at start.
const std::string host = FW_TEST_HOST;
const std::string page = "vantrel://localhost/index.html";

// Tests pass std::nullopt for variables they want absent from the host's environment.
HostRun run_host(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& environment = {}) {
    return run_program(host, args, environment);
}

// The lines of `run` that begin with `prefix`, in order.
std::vector<std::string> lines_with(const HostRun& run, const std::string& prefix) {
    // rfind(prefix, 0) searches only at position 0, so it is a starts-with test.
    std::vector<std::string> found;
    for (const auto& line : run.lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// The expected lines must appear in this order, though other lines may sit between them; exit
// clean-up runs in reverse registration order, probe-b before probe-a.
TEST(FrameworkCore, StartsInOrderAndExitsWithTheCodeAfterPluginCleanUpInReverse) {
    HostRun run = run_host({"--print-ready", "--exit-after-load", "42"});
    ASSERT_EQ(run.exit_code, 42) << run.transcript();
    // Plugins' set-up, then window creation per plugin, then the set-up hook, then pages.
    std::vector<std::string> expected = {
        "plugin probe-a setup", "plugin probe-b setup", "plugin probe-a window main",
        "plugin probe-b window main", "setup", "ready " + page,
        "plugin probe-b exit", "plugin probe-a exit"};
    std::size_t at = 0;
    for (const auto& line : expected) {
        auto found = run.find(line, at);
        ASSERT_TRUE(found) << "missing or out of order: " << line << "\n" << run.transcript();
        // Each search starts just after the previous match, so a line logged earlier than its
        // predecessor counts as missing.
        at = *found + 1;
    }
}

TEST(FrameworkCore, PageLoadHookSeesStartedThenFinishedWithTheAddress) {
    HostRun run = run_host({"--print-page-loads", "--exit-after-load", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.transcript();
    std::vector<std::string> loads = lines_with(run, "page-load ");
    // Exactly two page-load lines, so a repeated or extra event fails the test.
    ASSERT_EQ(loads.size(), 2u) << run.transcript();
    EXPECT_EQ(loads[0], "page-load started " + page);
    EXPECT_EQ(loads[1], "page-load finished " + page);
}

TEST(FrameworkCore, WindowHasTheDefinedSizeAndCannotShrinkBelowTheMinimum) {
    HostRun run = run_host({"--check-geometry", "--exit-after-load", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.transcript();
    // 1180×800 is the initial size; the "resized" line must report 720×480, the minimum the window
    // keeps.
    EXPECT_TRUE(run.has("size 1180 800")) << run.transcript();
    EXPECT_TRUE(run.has("resized 720 480")) << run.transcript();
}

// Activating "second" reaches the handler and the run ends with the code 3; "quit" ends the app
// with 0 instead, logs no handler line and still runs plugin clean-up.
TEST(FrameworkCore, MenuItemsReachTheHandlerAndQuitEndsTheApplication) {
    HostRun item = run_host({"--menu", "--activate-menu", "second", "--exit-after-load", "3"});
    EXPECT_EQ(item.exit_code, 3) << item.transcript();
    EXPECT_EQ(lines_with(item, "menu "), std::vector<std::string>{"menu second"}) << item.transcript();

    HostRun quit = run_host({"--menu", "--activate-menu", "quit", "--exit-after-load", "3"});
    EXPECT_EQ(quit.exit_code, 0) << quit.transcript();
    EXPECT_TRUE(lines_with(quit, "menu ").empty()) << quit.transcript();
    EXPECT_TRUE(quit.has("plugin probe-a exit")) << quit.transcript();
}

TEST(FrameworkCore, ClosingTheLastWindowEndsTheApplicationWithZeroAfterCleanUp) {
    // The close answer comes first, then the window closes while the page waits for ever.
    HostRun run = run_host({"--eval", "await vantrel.window.close(); await new Promise(() => {})",
                            "--exit-after-load", "9"});
    // The eval never finishes, so the exit-after-load code 9 is never used; 0 shows that closing
    // the last window ended the app.
    EXPECT_EQ(run.exit_code, 0) << run.transcript();
    EXPECT_TRUE(run.has("plugin probe-a exit")) << run.transcript();
}

TEST(FrameworkCore, RestartRunsCleanUpAndExecutesTheProgramAgainInTheSameProcess) {
    // FW_TEST_RESTARTED is removed so the first start is a fresh one.
    HostRun run = run_host({"--print-ready", "--restart-once", "--exit-after-load", "7"},
                           {{"FW_TEST_RESTARTED", std::nullopt}});
    ASSERT_EQ(run.exit_code, 7) << run.transcript();
    std::vector<std::string> starts = lines_with(run, "start pid ");
    ASSERT_EQ(starts.size(), 2u) << run.transcript();
    // A second line equal to the first plus " restarted" means the same process id, so the program
    // replaced itself instead of spawning a child.
    EXPECT_EQ(starts[1], starts[0] + " restarted");  // same process id: replaced, not spawned
    auto restarting = run.find("restarting");
    ASSERT_TRUE(restarting) << run.transcript();
    // Searching from the "restarting" line makes sure this clean-up belongs to the restart, and it
    // must come before the second start.
    auto clean_up = run.find("plugin probe-a exit", *restarting);
    auto second_start = run.find(starts[1]);
    ASSERT_TRUE(clean_up && second_start) << run.transcript();
    EXPECT_LT(*clean_up, *second_start);
    EXPECT_EQ(lines_with(run, "ready ").size(), 2u) << run.transcript();
}

TEST(FrameworkCore, FailedSetUpEndsStartUpWith101BeforeAnyPageLoads) {
    HostRun run = run_host({"--fail-setup", "--print-page-loads"});
    // 101 is the exit code of a failed start-up; the set-up error text must reach stderr.
    EXPECT_EQ(run.exit_code, 101) << run.transcript();
    EXPECT_NE(run.errors.find("the test asked set-up to fail"), std::string::npos) << run.transcript();
    EXPECT_TRUE(lines_with(run, "page-load ").empty()) << run.transcript();
}

TEST(FrameworkCore, BuildFailsWithoutADisplay) {
    // Both the X11 and Wayland display variables are removed so GTK cannot open any display, and
    // the set-up hook must not run.
    HostRun run = run_host({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(run.exit_code, 101) << run.transcript();
    EXPECT_NE(run.errors.find("cannot initialise GTK"), std::string::npos) << run.transcript();
    EXPECT_TRUE(lines_with(run, "setup").empty()) << run.transcript();
}

TEST(FrameworkCore, CommandsAreRoutedToTheHandlerPluginsAndChannels) {
    HostRun run = run_host({
        "--eval", "return await fwTest.echo({b: [1, 2], a: 'x'})",
        "--eval", "return await fwTest.fail()",
        "--eval", "return await fwTest.stream(5)",
        "--eval", "return await vantrel.invoke('probe-a/ping')",
        "--eval", "return await vantrel.invoke('no_such_command').catch((e) => 'rejected: ' + e)",
        "--exit-after-load", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.transcript();
    std::vector<std::string> results = lines_with(run, "eval ");
    ASSERT_EQ(results.size(), 5u) << run.transcript();
    // Strips "eval " and parses the rest as JSON; JSON object comparison ignores key order, so the
    // echoed {b, a} equals {a, b}.
    auto value = [&](std::size_t i) { return nlohmann::json::parse(results[i].substr(std::string("eval ").size())); };
    EXPECT_EQ(value(0), nlohmann::json::parse(R"({"a":"x","b":[1,2]})"));
    EXPECT_EQ(value(1), nlohmann::json::parse(R"({"error":"the test command failed"})"));
    // stream(5) yields messages with indices 0 to 4 in order before the final answer 5.
    EXPECT_EQ(value(2), nlohmann::json::parse(
                            R"({"answer":5,"messages":[{"index":0},{"index":1},{"index":2},{"index":3},{"index":4}]})"));
    EXPECT_EQ(value(3), "pong from probe-a");
    // Only the "rejected: " prefix is checked, not the rejection text.
    EXPECT_EQ(value(4).get<std::string>().rfind("rejected: ", 0), 0u) << results[4];
}

TEST(FrameworkCore, LocalStorageSurvivesExitAndRestart) {
    // A per-process directory keeps parallel runs apart; it is emptied before and after, so the
    // first run always starts with no stored data.
    auto data = std::filesystem::temp_directory_path() / ("fw-core-data-" + std::to_string(getpid()));
    std::filesystem::remove_all(data);
    std::map<std::string, std::optional<std::string>> environment{{"XDG_DATA_HOME", data.string()}};
    HostRun first = run_host({"--eval", "localStorage.setItem('kept', 'yes'); return 1", "--exit-after-load", "0"},
                             environment);
    ASSERT_EQ(first.exit_code, 0) << first.transcript();
    HostRun second = run_host({"--eval", "return localStorage.getItem('kept')", "--exit-after-load", "0"},
                              environment);
    ASSERT_EQ(second.exit_code, 0) << second.transcript();
    // The second process finds the value stored by the first, printed as the JSON string "yes".
    EXPECT_TRUE(second.has(R"(eval "yes")")) << second.transcript();
    std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace vantrel::fw::test

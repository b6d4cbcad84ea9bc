// The window-state plugin across runs of window_state_host, each with its own configuration
// folder: what one run saves, the next one restores.

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "vantrel/fw/plugins/window_state_file.hpp"

namespace fs = std::filesystem;
using vantrel::fw::read_window_states;
using vantrel::fw::test::HostRun;
using vantrel::fw::test::run_program;
using vantrel::fw::WindowState;

namespace {

// Gives each test its own temporary home with config, data and cache folders under it. Host runs
// share saved state only within one test, and every test starts with no state file.
class WindowStateAcrossRuns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "window-state-runs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
        // The path where the host's plugin keeps its state: the config folder, then the host's
        // identifier, then the file name the host passes to the plugin.
        state_file = home / "config" / "com.vantrel.window-state-test" / ".window-state.json";
    }
    void TearDown() override { fs::remove_all(home); }

    HostRun host(const std::vector<std::string>& arguments) const {
        // WINDOW_STATE_HOST is the host program's path. The three XDG variables point into home,
        // so a run never touches the user's own folders.
        return run_program(WINDOW_STATE_HOST, arguments,
                           {{"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"XDG_CACHE_HOME", (home / "cache").string()}});
    }

    // The geometry a run shows: {width, height, x, y}.
    std::array<int, 4> reported(const std::string& flags = "63") const {
        // The host prints "W H X Y" as its last line before a normal exit.
        HostRun run = host({flags, "report"});
        EXPECT_EQ(run.exit_code, 0) << run.transcript();
        // -1 in every place marks a run that printed nothing, so the comparison fails instead of
        // reading garbage.
        std::array<int, 4> geometry{-1, -1, -1, -1};
        if (!run.lines.empty())
            std::istringstream(run.lines.back()) >> geometry[0] >> geometry[1] >> geometry[2] >>
                geometry[3];
        return geometry;
    }

    // Plants a state file before a run. This stands for what an earlier run would have saved, or
    // for a damaged or foreign file.
    void write_state(const std::string& text) const {
        fs::create_directories(state_file.parent_path());
        // The stream truncates any earlier file, so each call leaves exactly the given text.
        std::ofstream(state_file) << text;
    }

    // A one-window state text for "main". The flags are fixed at not maximized, visible, decorated
    // and not fullscreen, the values the expectations below compare against.
    static std::string record(int width, int height, int x, int y) {
        return "{\"main\": {\"width\": " + std::to_string(width) + ", \"height\": " +
               std::to_string(height) + ", \"x\": " + std::to_string(x) + ", \"y\": " +
               std::to_string(y) +
               ", \"maximized\": false, \"visible\": true, \"decorated\": true,"
               " \"fullscreen\": false}}";
    }

    fs::path home;
    fs::path state_file;
};

TEST_F(WindowStateAcrossRuns, SavedOnExitAndRestoredByTheNextRun) {
    // A normal exit after the move and resize is what writes the file here.
    HostRun run = host({"63", "set", "640", "480", "100", "50"});
    ASSERT_EQ(run.exit_code, 0) << run.transcript();
    auto saved = read_window_states(state_file);
    ASSERT_EQ(saved.count("main"), 1u);
    // The flag order in WindowState follows the JSON fields: maximized, visible, decorated,
    // fullscreen.
    EXPECT_EQ(saved.at("main"), (WindowState{640, 480, 100, 50, false, true, true, false}));

    // The second run, with no arguments but report, shows exactly the saved geometry.
    EXPECT_EQ(reported(), (std::array<int, 4>{640, 480, 100, 50}));
}

TEST_F(WindowStateAcrossRuns, SavedSoonAfterAChangeWithoutAnOrderlyExit) {
    HostRun run = host({"63", "set-and-crash", "700", "500", "30", "40"});
    // Exit code 3 comes only from the host's _exit after it has seen the new geometry in the file.
    // The save therefore happened while the window was open, not at exit.
    ASSERT_EQ(run.exit_code, 3) << run.transcript();
    auto saved = read_window_states(state_file);
    ASSERT_EQ(saved.count("main"), 1u);
    EXPECT_EQ(saved.at("main"), (WindowState{700, 500, 30, 40, false, true, true, false}));
}

TEST_F(WindowStateAcrossRuns, OnlyTheFlaggedPartsAreRestored) {
    write_state(record(640, 480, 100, 50));
    // With flags "1" the saved size comes back but the saved position does not.
    auto size_only = reported("1");
    EXPECT_EQ(size_only[0], 640);
    EXPECT_EQ(size_only[1], 480);
    EXPECT_NE(size_only[2], 100);

    // The first run's exit overwrote the file, so it is planted again.
    write_state(record(640, 480, 100, 50));
    auto position_only = reported("2");
    // With flags "2" the position comes back, while the size stays at the host's defined 800 x
    // 600.
    EXPECT_EQ(position_only, (std::array<int, 4>{800, 600, 100, 50}));
}

TEST_F(WindowStateAcrossRuns, UnparsableFileIsIgnoredAndReplaced) {
    // Truncated JSON, which the parser refuses whole.
    write_state("{\"main\": {\"width\": 640,");
    // Nothing is restored, so the width is the defined 800.
    EXPECT_EQ(reported()[0], 800);
    // The run's exit wrote a sound file over it.
    auto saved = read_window_states(state_file);
    ASSERT_EQ(saved.count("main"), 1u);
    // The run's exit saved its own 800-wide state over the broken text.
    EXPECT_EQ(saved.at("main").width, 800);
}

TEST_F(WindowStateAcrossRuns, SizeBelowTheMinimumIsRaisedToIt) {
    // The host's window has a minimum of 400 x 300.
    write_state(record(100, 100, 10, 10));
    auto geometry = reported();
    EXPECT_EQ(geometry[0], 400);
    EXPECT_EQ(geometry[1], 300);
}

// The screen is 1280 x 1024 (xvfb-run -s "-screen 0 1280x1024x24").
TEST_F(WindowStateAcrossRuns, PositionIsRestoredOnlyWhileTheWindowShows) {
    struct Case {
        int x, y;
        bool restored;
    };
    // With a 640-wide window on a 1280 x 1024 screen, x = -500 still shows 140 pixels and x = -700
    // shows none (-700 + 640 = -60). x = 1300 starts past the right edge, y = 5000 lies below the
    // bottom, and (1000, 900) leaves a corner on screen.
    for (Case c : {Case{1000, 900, true}, Case{-500, 20, true}, Case{1300, 20, false},
                   Case{20, 5000, false}, Case{-700, 20, false}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        write_state(record(640, 480, c.x, c.y));
        auto geometry = reported();
        // The check is only whether both coordinates came back exactly. Where an unrestored window
        // lands is not checked.
        EXPECT_EQ(geometry[2] == c.x && geometry[3] == c.y, c.restored);
    }
}

// What a damaged or foreign state file may hold: the window still opens on the screen, no larger
// than it, and the run leaves a sound state behind. Screen 1280 x 1024 without panels; the
// window's own size is 800 x 600.
TEST_F(WindowStateAcrossRuns, SavedGeometryIsFittedToTheScreen) {
    // The largest value a 16-bit signed coordinate holds.
    constexpr int big = 32767;
    struct Case {
        const char* what;
        int width, height, x, y;
        std::array<int, 4> shown;
    };
    // A window fully off screen is centred: (1280 - 640) / 2 = 320 and (1024 - 480) / 2 = 272. A
    // zero or negative size falls back to 800 x 600, which is centred at 240, 212 only when the
    // position is also off screen. "too wide" shrinks to 1280 and moves to x = 0 but keeps y =
    // 200, because 200 + 500 fits in 1024.
    const Case cases[] = {
        {"huge at the origin", big, big, 0, 0, {1280, 1024, 0, 0}},
        {"huge, shifted", big, big, 200, 100, {1280, 1024, 0, 0}},
        {"too wide", 5000, 500, 100, 200, {1280, 500, 0, 200}},
        {"too tall", 500, 5000, 100, 200, {500, 1024, 100, 0}},
        {"huge and off-screen", big, big, 40000, 40000, {1280, 1024, 0, 0}},
        {"off-screen right and below", 640, 480, 5000, 5000, {640, 480, 320, 272}},
        {"off-screen left and above", 640, 480, -2000, -2000, {640, 480, 320, 272}},
        {"at the ends of int", 640, 480, INT_MAX, INT_MIN, {640, 480, 320, 272}},
        {"int's largest size at its smallest position", INT_MAX, INT_MAX, INT_MIN, INT_MIN,
         {1280, 1024, 0, 0}},
        {"zero size", 0, 0, 100, 50, {800, 600, 100, 50}},
        {"negative size", -640, -480, 100, 50, {800, 600, 100, 50}},
        {"negative size, off-screen", -5, -5, 9000, 9000, {800, 600, 240, 212}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites whatever the previous case's run left in the file.
        write_state(record(c.width, c.height, c.x, c.y));
        EXPECT_EQ(reported(), c.shown);
        auto saved = read_window_states(state_file);
        ASSERT_EQ(saved.count("main"), 1u);
        const WindowState& written = saved.at("main");
        // The file written on exit must hold the fitted geometry, not the damaged one it was
        // given.
        EXPECT_EQ((std::array<int, 4>{written.width, written.height, written.x, written.y}), c.shown);
    }
}

}  // namespace

// The window-state file: its JSON form and the atomic replacement of the file.

#include "vantrel/fw/plugins/window_state_file.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using vantrel::fw::parse_window_states;
using vantrel::fw::read_window_states;
using vantrel::fw::window_states_json;
using vantrel::fw::WindowState;
using vantrel::fw::WindowStates;
using vantrel::fw::write_file_atomically;

namespace {

// Gives each test a fresh, empty folder from mkdtemp under the system temporary directory, and
// removes it with everything in it afterwards.
class WindowStateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer; the
        // non-const std::string's data() is that buffer.
        std::string pattern = (fs::temp_directory_path() / "window-state-XXXXXX").string();
        // If mkdtemp fails, the assertion ends the test before folder is set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Counts only the direct entries of the folder, without descending. The tests use it to show
    // that no temporary file is left beside the state file.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
    }
    fs::path folder;
};

// Binary mode, so the text compares byte for byte with what write_file_atomically was given.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Two records that differ in every field, including a negative x and every flag flipped, must
// survive serialising and parsing unchanged.
TEST(WindowStateJson, RoundTripsEveryField) {
    WindowStates states{
        {"main", WindowState{1180, 800, -20, 35, true, false, false, true}},
        {"other", WindowState{400, 300, 0, 0, false, true, true, false}},
    };
    EXPECT_EQ(parse_window_states(window_states_json(states)), states);
}

// Empty text, truncated text, text that is not JSON, and JSON whose top level is not an object all
// give an empty map rather than an error.
TEST(WindowStateJson, UnusableTextGivesNoStates) {
    for (const char* text : {"", "{", "not json", "null", "[]", "42", "\"main\""})
        EXPECT_TRUE(parse_window_states(text).empty()) << text;
}

// Each record but "good" and "edges" breaks one rule, so each one tests a single reason for
// leaving a record out.
TEST(WindowStateJson, RecordWithMissingOrMistypedFieldIsLeftOut) {
    const char* text = R"({
      "good": {"width": 10, "height": 20, "x": 1, "y": 2, "maximized": false, "visible": true,
               "decorated": true, "fullscreen": false},
      "missing": {"width": 10, "height": 20, "x": 1, "y": 2},
      "mistyped": {"width": "10", "height": 20, "x": 1, "y": 2, "maximized": false,
                   "visible": true, "decorated": true, "fullscreen": false},
      "fraction": {"width": 10.5, "height": 20, "x": 1, "y": 2, "maximized": false,
                   "visible": true, "decorated": true, "fullscreen": false},
      "not an object": 5,
      "edges": {"width": 2147483647, "height": 20, "x": -2147483648, "y": 2, "maximized": false,
                "visible": true, "decorated": true, "fullscreen": false},
      "too wide": {"width": 2147483648, "height": 20, "x": 1, "y": 2, "maximized": false,
                   "visible": true, "decorated": true, "fullscreen": false},
      "too far left": {"width": 10, "height": 20, "x": -2147483649, "y": 2, "maximized": false,
                       "visible": true, "decorated": true, "fullscreen": false},
      "far beyond": {"width": 10, "height": 20, "x": 1, "y": 18446744073709551615,
                     "maximized": false, "visible": true, "decorated": true, "fullscreen": false}
    })";
    WindowStates states = parse_window_states(text);
    // Seven of the nine records are refused: missing flags, a string width, a fractional width, a
    // non-object, width INT_MAX + 1, x INT_MIN - 1 and a y far beyond any int.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states.at("good"), (WindowState{10, 20, 1, 2, false, true, true, false}));
    // Numbers an int holds are kept as they are (the restore fits them to the screen); larger
    // ones would wrap around and are refused with their record.
    EXPECT_EQ(states.at("edges"), (WindowState{INT_MAX, 20, INT_MIN, 2, false, true, true, false}));
}

// A missing file reads the same as unusable text, as no states.
TEST_F(WindowStateFile, MissingFileGivesNoStates) {
    EXPECT_TRUE(read_window_states(folder / ".window-state.json").empty());
}

TEST_F(WindowStateFile, WriteCreatesTheFolderAndLeavesNoTemporaryFile) {
    // The subfolder does not exist yet, so the first write must create it.
    const fs::path file = folder / "com.vantrel.test" / ".window-state.json";
    ASSERT_TRUE(write_file_atomically(file, "first"));
    // The second write has to replace a file that already exists.
    ASSERT_TRUE(write_file_atomically(file, "second"));
    EXPECT_EQ(read_all(file), "second");
    // One entry in the new folder means neither write left its temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(WindowStateFile, FailedReplaceKeepsNothingButWhatWasThere) {
    // A folder in the file's place cannot be replaced by a file: the rename fails.
    const fs::path file = folder / ".window-state.json";
    // The directory takes the exact path the write targets.
    fs::create_directory(file);
    auto outcome = write_file_atomically(file, "contents");
    ASSERT_FALSE(outcome);
    // The error text carries the file's name, so a logged failure says which file it was.
    EXPECT_NE(outcome.error().text().find(".window-state.json"), std::string::npos);
    // The directory that stood there is still in place.
    EXPECT_TRUE(fs::is_directory(file));
    // The one entry is that directory.
    EXPECT_EQ(entries(), 1u);  // the temporary file is gone
}

// A reader running beside a writer sees the old or the new contents, never a part of either.
// The contents are large enough that a write in place would be seen half done.
TEST_F(WindowStateFile, ReaderNeverSeesAPartialFile) {
    const fs::path file = folder / ".window-state.json";
    WindowStates small{{"main", WindowState{1, 2, 3, 4, false, true, true, false}}};
    // 4000 records make the large text many kilobytes long.
    WindowStates large;
    for (int i = 0; i < 4000; ++i)
        large.emplace("window-" + std::to_string(i),
                      WindowState{i, i, i, i, true, false, true, false});
    // These two texts are the only contents a reader may ever see.
    const std::string texts[] = {window_states_json(small), window_states_json(large)};
    // The file exists before the reader starts, so even the reader's first read must match one of
    // the two texts.
    ASSERT_TRUE(write_file_atomically(file, texts[0]));

    std::atomic<bool> done = false;
    std::atomic<int> reads = 0, torn = 0;
    std::jthread reader([&] {
        while (!done) {
            const std::string seen = read_all(file);
            // An empty read also counts as torn. A replacement by rename never leaves the path
            // missing or empty, while a truncate-and-write would.
            if (seen != texts[0] && seen != texts[1]) ++torn;
            ++reads;
        }
    });
    // The writes alternate small and large, 100 of each.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_file_atomically(file, texts[i % 2]));
    done = true;
    reader.join();
    // At least one read shows the reader really ran alongside the writes; without it, zero torn
    // reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // Even after 200 replacements, only the state file remains.
    EXPECT_EQ(entries(), 1u);
}

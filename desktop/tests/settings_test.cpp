// The settings file: every accepted and refused form on reading, the exact bytes written, the
// I/O failure texts, and that a save cut off at any moment leaves a readable file.

#include "vantrel/desktop/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "vantrel/build_values.hpp"

namespace vantrel::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Fixture giving each test a fresh private folder under the system temp directory; every path a
// test touches lives inside it, and TearDown deletes the whole folder with anything the test left,
// links included.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the name is read back from
        // pattern only after the call.
        std::string pattern = (fs::temp_directory_path() / "vantrel-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_ = folder_ / "settings.json";
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A state with the six settings as set-up gives them when there is no file.
    void fill_defaults(AppState& state) {
        // Leaves update_url and update_enabled unset, which is why the default save writes both as
        // null.
        state.settings_path = path_;
        state.server_url.store(std::string(build::DEFAULT_SERVER_URL));
        state.startup_mode.store("web");
        state.web_entry_path.store("/home");
        state.shell_theme.store("system");
    }

    fs::path folder_;
    fs::path path_;
};

// One accepted file text: name labels the failure, bytes is written as the whole file, and
// expected lists the fields in the order server_url, update_url, update_enabled, startup_mode,
// web_entry_path, shell_theme.
struct FileForm {
    const char* name;
    std::string bytes;
    Persisted expected;
};

TEST_F(SettingsFile, AcceptedFormsLoadAsWritten) {
    // In the case of key order and white space, fields the file does not name stay absent ({}),
    // not defaulted; a known key is taken only with the exact spelling and value type, while
    // unknown keys pass whatever they hold as long as it is valid JSON.
    const FileForm forms[] = {
        {"object in file order",
         R"({"server_url": "https://a.example", "update_url": "https://u.example/m.json",
             "update_enabled": true, "startup_mode": "hub", "web_entry_path": "/chat",
             "shell_theme": "dark"})",
         {"https://a.example", "https://u.example/m.json", true, "hub", "/chat", "dark"}},
        {"any order, every kind of white space",
         " \t\r\n{\r\n\t\"shell_theme\"\t:\"dark\" ,\"server_url\":\"x\"}\n\n ",
         {"x", {}, {}, {}, {}, "dark"}},
        {"null and missing read as absent; false stays false",
         R"({"server_url": null, "update_enabled": false})",
         {{}, {}, false, {}, {}, {}}},
        {"other keys skipped whatever their value, also twice; keys are case-sensitive",
         R"({"later": {"a": [1, 2.5, null]}, "later": 7, "Shell_Theme": 5, "shell_theme": "system"})",
         {{}, {}, {}, {}, {}, "system"}},
        {"array of six in field order",
         R"(["https://a.example", null, false, "classic", "/x", "default"])",
         {"https://a.example", {}, false, "classic", "/x", "default"}},
        {"escapes and UTF-8 text", R"({"web_entry_path": "/\u5bf9话\"\\\n"})",
         {{}, {}, {}, {}, "/对话\"\\\n", {}}},
        {"a settings key written with an escape", R"({"shell\u005ftheme": "dark"})", {{}, {}, {}, {}, {}, "dark"}},
        {"other keys skipped with a number beyond double range", R"({"later":1e400,"shell_theme":"dark"})",
         {{}, {}, {}, {}, {}, "dark"}},
        {"other keys skipped with huge numbers anywhere inside",
         R"({"later": [-1e400, {"x": 1E+999, "y": 0.5e-99999}], "count": 1)" + std::string(400, '0') +
             R"(, "shell_theme": "dark"})",
         {{}, {}, {}, {}, {}, "dark"}},
        {"other keys skipped with unpaired surrogates, in the value and the key",
         R"({"later": ["\ud800", "\udc00x"], "\udbff": 1e400, "shell_theme": "dark"})", {{}, {}, {}, {}, {}, "dark"}},
    };
    // Each form truncates the same file, so every load sees only that form's bytes.
    for (const FileForm& form : forms) {
        write_file(path_, form.bytes);
        EXPECT_EQ(load_settings(path_), form.expected) << form.name;
    }
}

// Any defect in the file refuses all of it: even where shell_theme is valid, the result is the
// empty Persisted, never a partial one.
TEST_F(SettingsFile, RefusedFormsLoadAllAbsent) {
    // The 100,000-deep case exists so that excessive nesting yields a refusal; a reader that
    // recursed without a limit would crash the test process instead of returning.
    const std::pair<const char*, std::string> forms[] = {
        {"empty file", ""},
        {"white space only", " \n\t\r\n"},
        {"null", "null"},
        {"a string", R"("dark")"},
        {"a number", "6"},
        {"byte-order mark", "\xEF\xBB\xBF{\"shell_theme\": \"dark\"}"},
        {"number for a text", R"({"shell_theme": "dark", "startup_mode": 1})"},
        {"object for a text", R"({"shell_theme": "dark", "server_url": {}})"},
        {"text for the bool", R"({"shell_theme": "dark", "update_enabled": "true"})"},
        {"number for the bool", R"({"shell_theme": "dark", "update_enabled": 1})"},
        {"a settings key twice", R"({"shell_theme": "dark", "shell_theme": "dark"})"},
        {"a settings key twice, once null", R"({"server_url": null, "shell_theme": "dark", "server_url": "x"})"},
        {"array of five", R"(["x", null, null, "web", "/home"])"},
        {"array of seven", R"(["x", null, null, "web", "/home", "dark", null])"},
        {"array with a wrong type", R"(["x", null, "yes", "web", "/home", "dark"])"},
        {"trailing text", R"({"shell_theme": "dark"} x)"},
        {"two values", R"({"shell_theme": "dark"}{})"},
        {"trailing comma", R"({"shell_theme": "dark",})"},
        {"comment", R"({"shell_theme": "dark" /* note */})"},
        {"ill-formed UTF-8", "{\"shell_theme\": \"dark\", \"server_url\": \"\xff\"}"},
        {"cut short", R"({"shell_theme": "dark")"},
        {"nested past the reader's limit", R"({"shell_theme": "dark", "later": )" + std::string(513, '[') +
                                               std::string(513, ']') + "}"},
        {"nested 100,000 deep", std::string(100'000, '[') + std::string(100'000, ']')},
        // Skipped members are skipped whatever their value, but they must still be JSON.
        {"other key with a malformed number", R"({"later": 01, "shell_theme": "dark"})"},
        {"other key with a number missing its fraction", R"({"later": 1.e400, "shell_theme": "dark"})"},
        {"other key with a trailing comma inside", R"({"later": [1e400,], "shell_theme": "dark"})"},
        {"other key with a bad escape", R"({"later": "a\qb", "shell_theme": "dark"})"},
        {"other key with a short \\u escape", R"({"later": "\u12", "shell_theme": "dark"})"},
        {"other key with a raw control character", "{\"later\": \"a\tb\", \"shell_theme\": \"dark\"}"},
        {"other key with ill-formed UTF-8", "{\"later\": \"\xc3\", \"shell_theme\": \"dark\"}"},
        {"other key without its colon", R"({"later" 1e400, "shell_theme": "dark"})"},
        {"other key's string not closed", R"({"shell_theme": "dark", "later": "abc\")"},
        {"out-of-range number for a text", R"({"startup_mode": 1e400, "shell_theme": "dark"})"},
        {"unpaired surrogate in a settings text", R"({"server_url": "\ud800", "shell_theme": "dark"})"},
    };
    for (const auto& [name, bytes] : forms) {
        write_file(path_, bytes);
        EXPECT_EQ(load_settings(path_), Persisted{}) << name;
    }
    // A missing file and a path naming a folder also give all-absent settings instead of an error.
    EXPECT_EQ(load_settings(folder_ / "missing.json"), Persisted{});
    EXPECT_EQ(load_settings(folder_), Persisted{}) << "a folder";
}

// Expected form: one key per line in field order, two-space indent, a space after each colon, and
// no newline after the closing brace.
TEST_F(SettingsFile, DefaultSettingsAreWrittenInEightLines) {
    AppState state;
    fill_defaults(state);
    ASSERT_TRUE(save_settings(state));
    EXPECT_EQ(read_file(path_), "{\n"
                                "  \"server_url\": \"" + std::string(build::DEFAULT_SERVER_URL) + "\",\n"
                                "  \"update_url\": null,\n"
                                "  \"update_enabled\": null,\n"
                                "  \"startup_mode\": \"web\",\n"
                                "  \"web_entry_path\": \"/home\",\n"
                                "  \"shell_theme\": \"system\"\n"
                                "}");
}

TEST_F(SettingsFile, SavedValuesAreEscapedOnlyWhereNeededAndReadBack) {
    AppState state;
    fill_defaults(state);
    state.shell_theme.store("dark");
    state.update_url.store("https://u.example/m.json");
    state.update_enabled.store(false);
    state.web_entry_path.store("/对话\"\\\t\x01/");
    ASSERT_TRUE(save_settings(state));
    EXPECT_EQ(read_file(path_), "{\n"
                                "  \"server_url\": \"" + std::string(build::DEFAULT_SERVER_URL) + "\",\n"
                                "  \"update_url\": \"https://u.example/m.json\",\n"
                                "  \"update_enabled\": false,\n"
                                "  \"startup_mode\": \"web\",\n"
                                "  \"web_entry_path\": \"/对话\\\"\\\\\\t\\u0001/\",\n"
                                "  \"shell_theme\": \"dark\"\n"
                                "}");
    // Reading the saved file back gives the exact stored values, so writing and reading agree on
    // every escape used here.
    EXPECT_EQ(load_settings(path_), (Persisted{std::string(build::DEFAULT_SERVER_URL), "https://u.example/m.json",
                                               false, "web", "/对话\"\\\t\x01/", "dark"}));
    // Only the settings file is left in the folder: no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// How the file is stored stays as the user set it up: a link keeps pointing at the file that
// receives the settings, and the file keeps its permission bits.
TEST_F(SettingsFile, SaveKeepsTheFilesLinkAndPermissions) {
    // One storage setup: receiver is relative to folder_, and mode is the permission set the
    // receiver must have after the save.
    struct Stored {
        const char* name;
        std::function<void()> prepare;  // sets up the folder before the save
        fs::path receiver;              // the file that must hold the new settings
        fs::perms mode;
    };
    // Creates the parent folders so the receivers in subfolders can be made; the "{}" content must
    // be replaced by the save.
    const auto file_with_mode = [this](const fs::path& path, fs::perms mode) {
        fs::create_directories(path.parent_path());
        write_file(path, "{}");
        fs::permissions(path, mode);
    };
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    // With the umask set to 022 below, a file the save creates gets 0666 & ~022 = 0644, hence
    // owner read-write plus group and others read.
    const Stored cases[] = {
        {"a new file gets 0666 less the umask", [] {}, "settings.json", owner_rw | fs::perms::group_read | fs::perms::others_read},
        {"a 0600 file stays 0600", [&] { file_with_mode(path_, owner_rw); }, "settings.json", owner_rw},
        {"a 0640 file stays 0640", [&] { file_with_mode(path_, owner_rw | fs::perms::group_read); }, "settings.json",
         owner_rw | fs::perms::group_read},
        {"a relative link is written through",
         [&] {
             file_with_mode(folder_ / "dotfiles" / "vantrel.json", owner_rw);
             // The relative target is resolved against the link's own folder, so the receiver is
             // folder_/dotfiles/vantrel.json.
             fs::create_symlink("dotfiles/vantrel.json", path_);
         },
         "dotfiles/vantrel.json", owner_rw},
        {"a chain of links ends at an absolute one",
         [&] {
             file_with_mode(folder_ / "real" / "settings.json", owner_rw);
             fs::create_symlink(folder_ / "real" / "settings.json", folder_ / "middle.json");
             // Two hops: settings.json points relatively to middle.json, which holds an absolute
             // path to real/settings.json.
             fs::create_symlink("middle.json", path_);
         },
         "real/settings.json", owner_rw},
        {"a link to a missing file creates that file",
         [&] {
             fs::create_directory(folder_ / "elsewhere");
             // The link dangles until the save; the receiver it creates gets the same 0644 as a
             // new plain file.
             fs::create_symlink("elsewhere/new.json", path_);
         },
         "elsewhere/new.json", owner_rw | fs::perms::group_read | fs::perms::others_read},
    };
    // Fixes the umask so the expected modes of newly created files do not depend on the
    // environment running the tests.
    const mode_t old_umask = ::umask(022);
    AppState state;
    fill_defaults(state);
    state.shell_theme.store("dark");
    for (const Stored& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied between cases because the previous case may have left path_ as a link or left
        // extra folders.
        for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
        c.prepare();
        // Taken before the save so the next check shows the save did not replace a link with a
        // regular file.
        const bool was_link = fs::is_symlink(path_);
        ASSERT_TRUE(save_settings(state));
        EXPECT_EQ(fs::is_symlink(path_), was_link);
        EXPECT_EQ(load_settings(path_).shell_theme, "dark");
        // Reading the receiver directly proves the new bytes went through the links to the final
        // target, not merely to a file somewhere on the path.
        EXPECT_EQ(load_settings(folder_ / c.receiver).shell_theme, "dark");
        EXPECT_EQ(fs::status(folder_ / c.receiver).permissions(), c.mode);
    }
    ::umask(old_umask);
}

// Temporary files of saves that died before their rename are removed at the next start and
// the next save; nothing else is, not even a temporary file a live save still holds.
TEST_F(SettingsFile, LeftoversOfDeadSavesAreRemovedAndNothingElse) {
    // Per this table, a file is removed only when its name is exactly settings.json, a dot, six
    // letters or digits, then .tmp: five or seven characters, a hyphen, a missing or altered
    // suffix, a leading dot or another base name all keep it.
    const std::pair<std::string, bool> names[] = {  // name, removed
        {"settings.json.Ab3dE9.tmp", true},
        {"settings.json.000001.tmp", true},
        {"settings.json.12345.tmp", false},
        {"settings.json.1234567.tmp", false},
        {"settings.json.Ab-dE9.tmp", false},
        {"settings.json.Ab3dE9", false},
        {"settings.json.Ab3dE9.tmp~", false},
        {".settings.json.Ab3dE9.tmp", false},
        {"window.json.Ab3dE9.tmp", false},
    };
    // Both a load and a save must run the cleanup. ASSERT_TRUE inside the lambda returns only from
    // the lambda, so a failed save is recorded and the checks still run.
    const std::function<void()> triggers[] = {
        [&] { load_settings(path_); },
        [&] {
            AppState state;
            fill_defaults(state);
            ASSERT_TRUE(save_settings(state));
        },
    };
    for (const auto& trigger : triggers) {
        // The folder is rebuilt for each trigger because the previous trigger already removed the
        // matching files.
        for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
        for (const auto& [name, removed] : names) write_file(folder_ / name, "x");
        // A live save's file (it holds the lock), a folder and a link with the pattern's name.
        const fs::path held = folder_ / "settings.json.Held01.tmp";
        write_file(held, "x");
        // flock locks belong to the open file description, so this exclusive lock conflicts with
        // any other open of the file, even one made by the cleanup inside this same process.
        int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
        // Held01, Folder and Link01 are six characters each, so these names fit the removable
        // pattern; only the lock, being a folder and being a link keep them.
        fs::create_directory(folder_ / "settings.json.Folder.tmp");
        write_file(folder_ / "outside.txt", "x");
        fs::create_symlink("outside.txt", folder_ / "settings.json.Link01.tmp");

        trigger();
        ::close(held_fd);
        for (const auto& [name, removed] : names) EXPECT_EQ(fs::exists(folder_ / name), !removed) << name;
        EXPECT_TRUE(fs::exists(held));
        EXPECT_TRUE(fs::is_directory(folder_ / "settings.json.Folder.tmp"));
        EXPECT_TRUE(fs::is_symlink(folder_ / "settings.json.Link01.tmp"));
        EXPECT_TRUE(fs::exists(folder_ / "outside.txt"));
    }
}

// Failure texts take the form "<system message> (os error <errno>)".
TEST_F(SettingsFile, UnwritablePlaceAnswersTheSystemErrorText) {
    // A regular file where a folder should be: refused even for root, unlike permissions.
    write_file(folder_ / "plain-file", "x");
    AppState state;
    fill_defaults(state);
    // Walking through plain-file as if it were a folder fails with ENOTDIR before any permission
    // check.
    state.settings_path = folder_ / "plain-file" / "config" / "settings.json";
    state.shell_theme.store("dark");
    EXPECT_EQ(save_settings(state), std::unexpected(std::string("Not a directory (os error 20)")));
    EXPECT_EQ(state.shell_theme.read(), "dark") << "the new value stays in memory";

    // The settings path itself is a folder: the file cannot be written.
    fs::create_directory(path_);
    // The settings path itself is now a folder, so the save fails with EISDIR.
    state.settings_path = path_;
    EXPECT_EQ(save_settings(state), std::unexpected(std::string("Is a directory (os error 21)")));
    // The two entries are plain-file and the settings.json folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2)
        << "no temporary file stays behind";

    EXPECT_EQ(io_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
}

// GTK sets the program to the user's locale, where the C library translates its error texts;
// the program shows them untranslated, as it shows its own texts whatever the locale.
TEST_F(SettingsFile, SystemErrorTextsStayUntranslatedInTheUsersLocale) {
    // The guard's destructor puts the C locale back even when an ASSERT leaves the test early.
    struct RestoreLocale {
        ~RestoreLocale() { std::setlocale(LC_ALL, "C"); }
    } restore;
    write_file(folder_ / "plain-file", "x");
    AppState state;
    fill_defaults(state);
    state.settings_path = folder_ / "plain-file" / "settings.json";
    for (const char* locale : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(locale);
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "not installed: scripts/install-deps makes it";
        // Unless strerror really translates in this locale, the following checks would pass
        // without proving anything.
        ASSERT_NE(std::string(std::strerror(EACCES)), "Permission denied") << "the C library does not translate";
        EXPECT_EQ(io_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
        // Fails through plain-file as above; the message must match the C-locale text exactly.
        auto saved = save_settings(state);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
    }
}

TEST_F(SettingsFile, SaveKilledAtAnyMomentLeavesOldOrNewFile) {
    AppState state;
    fill_defaults(state);
    ASSERT_TRUE(save_settings(state));
    // light and dark are the only two contents a save of these states can produce; anything else
    // found later is a torn or partial write.
    const std::string light = read_file(path_);
    state.shell_theme.store("dark");
    ASSERT_TRUE(save_settings(state));
    const std::string dark = read_file(path_);

    // Random pauses between 50 and 3000 microseconds make the kill land at varied points within
    // the child's saves.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_us(50, 3000);
    for (int round = 0; round < 50; ++round) {
        // The child works on its own copy of state and keeps alternating between the two themes
        // forever; only SIGKILL ends it, so it never returns into the test.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (bool dark_theme = false;; dark_theme = !dark_theme) {
                state.shell_theme.store(dark_theme ? "dark" : "system");
                (void)save_settings(state);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        kill(child, SIGKILL);
        // Reaping the child before reading ensures it has stopped writing when the file is
        // checked.
        waitpid(child, nullptr, 0);
        std::string bytes = read_file(path_);
        ASSERT_TRUE(bytes == light || bytes == dark) << "round " << round << " left:\n" << bytes;
    }
    // The next start clears what the killed saves left.
    load_settings(path_);
    // The killed saves' leftover temporary files no longer have a process holding their lock, so
    // the load removes them and only settings.json stays.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vantrel::desktop

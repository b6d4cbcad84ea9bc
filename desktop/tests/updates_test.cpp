// The update check, install and dialog texts: the pure rules by table, the check and install
// against a loopback HTTPS release server with real minisign signatures.

#include "vantrel/desktop/updates.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_server.hpp"

namespace fs = std::filesystem;
using namespace vantrel::desktop;
using vantrel::testing::SharedUpdateServer;
using vantrel::testing::UpdateServer;

namespace {

// The update steps, each waited for on the calling thread.
UpdateCheckOutcome check_endpoint(AppState& state, const std::string& endpoint, std::string_view pubkey,
                                  std::optional<std::string> ca_file) {
    // The wrapper blocks on this promise until the library's callback sets it, so each step
    // finishes on the test's thread before the next assertion runs; a callback that never fires
    // leaves get() waiting forever.
    std::promise<UpdateCheckOutcome> outcome;
    // Qualified so the call reaches the library's callback form and not this four-argument wrapper
    // of the same name.
    vantrel::desktop::check_endpoint(state, endpoint, pubkey, std::move(ca_file),
                                     [&outcome](UpdateCheckOutcome checked) { outcome.set_value(std::move(checked)); });
    return outcome.get_future().get();
}

std::expected<void, std::string> install_pending_update(AppState& state, const fs::path& program,
                                                        std::function<void(const InstallProgressMessage&)> send) {
    std::promise<std::expected<void, std::string>> outcome;
    // The generic lambda takes whatever result type the library passes and moves it into the
    // promise unchanged.
    vantrel::desktop::install_pending_update(state, program, std::move(send), [&outcome](auto installed) {
        outcome.set_value(std::move(installed));
    });
    return outcome.get_future().get();
}

// The table shows the display rules: lowercase "t" and "z" are accepted, the hour is not padded,
// trailing fraction zeros are dropped but one digit stays (".000" gives ".0", ".250" gives ".25"),
// and "-00:00" shows as "+00:00:00". A date alone, month 13, no offset, trailing text or an empty
// string give nullopt.
TEST(PubDateDisplay, StandardForm) {
    struct Case {
        const char* rfc3339;
        std::optional<std::string> shown;
    } cases[] = {
        {"2025-01-02T03:04:05Z", "2025-01-02 3:04:05.0 +00:00:00"},
        {"2025-01-02t13:04:05.250z", "2025-01-02 13:04:05.25 +00:00:00"},
        {"2025-12-31T00:00:00.000+08:00", "2025-12-31 0:00:00.0 +08:00:00"},
        {"2025-06-01T10:20:30-05:30", "2025-06-01 10:20:30.0 -05:30:00"},
        {"2025-06-01T10:20:30-00:00", "2025-06-01 10:20:30.0 +00:00:00"},
        {"2025-06-01", std::nullopt},
        {"2025-13-01T10:20:30Z", std::nullopt},
        {"2025-06-01T10:20:30", std::nullopt},
        {"2025-06-01T10:20:30Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pub_date_display(c.rfc3339), c.shown) << c.rfc3339;
}

// Against the running version 1.1.0, only a minimum strictly above it forces. A leading "v" is
// accepted, "1.1.0-rc.1" counts as below 1.1.0, and a number, a two-part version or an absent key
// never forces.
TEST(ForcedRule, MinimumAboveTheRunningVersionOnly) {
    struct Case {
        nlohmann::json minimum;  // null: the key is absent
        bool forced;
    } cases[] = {
        {"v1.2.0", true}, {"1.1.1", true}, {"1.1.0", false}, {"1.1.0-rc.1", false},
        {"1.0.0", false}, {2, false},      {"1.2", false},   {nullptr, false},
    };
    for (const auto& c : cases) {
        nlohmann::json manifest = {{"version", "2.0.0"}};
        if (!c.minimum.is_null()) manifest["min_supported_version"] = c.minimum;
        EXPECT_EQ(is_forced(manifest, "1.1.0"), c.forced) << c.minimum.dump();
    }
}

// The limit counts characters, not bytes: 400 copies of a three-byte CJK character pass whole, and
// a 401st cuts the notes to 400 plus "…". Missing or empty notes get the placeholder, while
// whitespace-only notes are kept as they are.
TEST(OfferText, NotesCutAtFourHundredCharacters) {
    auto text = [](std::optional<std::string> notes) {
        return update_offer_text({"1.2.0", "1.1.0", std::move(notes), std::nullopt, false});
    };
    const std::string head = "当前 1.1.0 → 新版本 1.2.0\n\n";
    EXPECT_EQ(text(std::nullopt), head + "（无更新说明）");
    EXPECT_EQ(text(""), head + "（无更新说明）");
    EXPECT_EQ(text("   "), head + "   ");
    EXPECT_EQ(text(std::string(400, 'a')), head + std::string(400, 'a'));
    EXPECT_EQ(text(std::string(401, 'a')), head + std::string(400, 'a') + "…");
    std::string cjk;
    for (int i = 0; i < 400; ++i) cjk += "新";
    EXPECT_EQ(text(cjk), head + cjk);
    EXPECT_EQ(text(cjk + "新"), head + cjk + "…");
}

// A failure becomes an Error dialog with a fixed title and the message as given. "disabled"
// becomes a Warning with its reason, or a default text when there is none. "available" shows the
// offer text, and forced switches both the title and the cancel button's text.
TEST(CheckDialog, ByOutcome) {
    UpdateInfo info{"1.2.0", "1.1.0", "n", std::nullopt, false};
    auto failed = update_check_dialog(std::unexpected(std::string("检查更新失败：x")));
    EXPECT_EQ(failed.kind, vantrel::fw::MessageKind::Error);
    EXPECT_EQ(failed.title, "检查更新失败");
    EXPECT_EQ(failed.message, "检查更新失败：x");

    auto none = update_check_dialog(UpdateCheckResult{"none", std::nullopt, std::nullopt});
    EXPECT_EQ(none.title, "检查更新");
    EXPECT_EQ(none.message, "已是最新版本");

    auto disabled = update_check_dialog(UpdateCheckResult{"disabled", "已在设置中关闭", std::nullopt});
    EXPECT_EQ(disabled.kind, vantrel::fw::MessageKind::Warning);
    EXPECT_EQ(disabled.message, "已在设置中关闭");
    EXPECT_EQ(update_check_dialog(UpdateCheckResult{"disabled", std::nullopt, std::nullopt}).message,
              "自动更新未启用");

    auto offer = update_check_dialog(UpdateCheckResult{"available", std::nullopt, info});
    EXPECT_EQ(offer.title, "发现新版本");
    EXPECT_EQ(offer.message, update_offer_text(info));
    auto buttons = std::get<vantrel::fw::OkCancelCustom>(offer.buttons);
    EXPECT_EQ(buttons.accept_text, "立即更新");
    EXPECT_EQ(buttons.cancel_text, "稍后");

    info.forced = true;
    auto forced = update_check_dialog(UpdateCheckResult{"available", std::nullopt, info});
    EXPECT_EQ(forced.title, "需要更新后才能继续使用");
    EXPECT_EQ(std::get<vantrel::fw::OkCancelCustom>(forced.buttons).cancel_text, "退出");
}

// dump() writes keys in field order, and empty optionals appear as null rather than being left
// out; a progress message with no known total writes "total":null.
TEST(UpdateJson, KeysInFieldOrder) {
    EXPECT_EQ(to_json(UpdateCheckResult{"none", std::nullopt, std::nullopt}).dump(),
              R"({"status":"none","reason":null,"info":null})");
    EXPECT_EQ(to_json(UpdateCheckResult{"available", std::nullopt,
                                        UpdateInfo{"1.2.0", "1.1.0", std::nullopt, "2025-01-02 3:04:05.0 +00:00:00", true}})
                  .dump(),
              R"({"status":"available","reason":null,"info":{"version":"1.2.0","current_version":"1.1.0",)"
              R"("notes":null,"pub_date":"2025-01-02 3:04:05.0 +00:00:00","forced":true}})");
    EXPECT_EQ(to_json_text({"progress", 65536, 3145728}), R"({"event":"progress","downloaded":65536,"total":3145728})");
    EXPECT_EQ(to_json_text({"started", 0, std::nullopt}), R"({"event":"started","downloaded":0,"total":null})");
}

// One release server is shared by the whole suite and started once. SetUp checks it is ready so
// each test fails with the server's own failure text. The fixture's AppState is fresh for each
// test, so nothing is pending at its start.
class UpdateFlowTest : public ::testing::Test {
protected:
    static inline SharedUpdateServer server;
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }
    void SetUp() override { ASSERT_TRUE(server.ready()) << server.failure(); }

    UpdateCheckOutcome check() { return check_endpoint(state, server->endpoint(), server->pubkey(), server->ca_file()); }

    // Writes a known text with owner read, write and execute, so an install has a program file to
    // replace and the test can compare its content afterwards.
    fs::path stand_in_program() const {
        auto program = server->dir() / "program";
        UpdateServer::write(program, "old program");
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    AppState state;
};

TEST_F(UpdateFlowTest, CheckOutcomesKeepThePendingUpdateInStep) {
    server->serve("1.2.0", server->sign("p", "key"), "p",
                  {{"notes", "fixes"}, {"pub_date", "2025-01-02T03:04:05Z"}, {"min_supported_version", "v1.2.0"}});
    auto available = check();
    ASSERT_TRUE(available.has_value()) << available.error();
    EXPECT_EQ(to_json(*available).dump(),
              R"({"status":"available","reason":null,"info":{"version":"1.2.0","current_version":"1.1.0",)"
              R"("notes":"fixes","pub_date":"2025-01-02 3:04:05.0 +00:00:00","forced":true}})");
    // The pending value is kept so the failed checks below can be compared against it by equality,
    // proving they did not replace it.
    auto pending = state.pending_update.read();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->version, "1.2.0");

    // A failed check leaves it; a check that finds nothing empties it.
    auto failed = check_endpoint(state, "https://127.0.0.1:1/latest.json", server->pubkey(), server->ca_file());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("检查更新失败：")) << failed.error();
    EXPECT_EQ(state.pending_update.read(), pending);

    EXPECT_FALSE(check_endpoint(state, "not an address", server->pubkey(), server->ca_file()).has_value());
    EXPECT_EQ(state.pending_update.read(), pending);

    // Serving the running version 1.1.0 makes the check report "none", which must clear the
    // pending update.
    server->serve("1.1.0", server->sign("p", "key"), "p");
    auto none = check();
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(none->status, "none");
    EXPECT_FALSE(state.pending_update.read());
}

// Without a prior check nothing is pending, so the install fails with kNothingPendingText before
// any progress message is sent.
TEST_F(UpdateFlowTest, NothingPendingSendsNothing) {
    std::vector<std::string> sent;
    auto installed = install_pending_update(state, stand_in_program(),
                                            [&](const InstallProgressMessage& m) { sent.push_back(m.event); });
    EXPECT_EQ(installed, std::unexpected(std::string(kNothingPendingText)));
    EXPECT_TRUE(sent.empty());
}

TEST_F(UpdateFlowTest, InstallReportsProgressThenEmptiesThePendingUpdate) {
    // 250000 bytes are enough to arrive in several chunks; the minimum of four messages is
    // started, at least one progress, downloaded and installed.
    std::string package(250000, 'n');
    server->serve("1.2.0", server->sign(package, "key"), package);
    ASSERT_TRUE(check().has_value());
    auto program = stand_in_program();

    std::vector<InstallProgressMessage> sent;
    auto installed = install_pending_update(state, program, [&](const InstallProgressMessage& m) {
        // Checked inside the callback, so the pending update must already be cleared when
        // "installed" is sent, not only after the install returns.
        if (m.event == "installed") {
            EXPECT_FALSE(state.pending_update.read());
        }
        sent.push_back(m);
    });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(to_json_text(sent.front()), R"({"event":"started","downloaded":0,"total":null})");
    std::uint64_t previous = 0;
    // The bounds skip the first message ("started") and the last two ("downloaded", "installed").
    // Every message between them must be progress, with a strictly growing count and the package
    // size as its total; the last count must equal that size.
    for (std::size_t i = 1; i + 2 < sent.size(); ++i) {
        EXPECT_EQ(sent[i].event, "progress");
        EXPECT_GT(sent[i].downloaded, previous);
        EXPECT_EQ(sent[i].total, package.size());
        previous = sent[i].downloaded;
    }
    EXPECT_EQ(previous, package.size());
    EXPECT_EQ(to_json_text(sent[sent.size() - 2]), R"({"event":"downloaded","downloaded":0,"total":null})");
    EXPECT_EQ(to_json_text(sent.back()), R"({"event":"installed","downloaded":0,"total":null})");
    EXPECT_EQ(UpdateServer::read(program), package);
    EXPECT_FALSE(state.pending_update.read());
}

// The package is signed with the "other" key, which does not match the server's published key. The
// download runs ("started" through "downloaded") but the install is refused. The program keeps its
// old content, and the pending update stays, so a second attempt fails in the same way.
TEST_F(UpdateFlowTest, FailedSignatureKeepsThePendingUpdateForAnotherTry) {
    server->serve("1.2.0", server->sign("genuine", "other"), "genuine");
    ASSERT_TRUE(check().has_value());
    auto program = stand_in_program();
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<std::string> sent;
        auto installed = install_pending_update(state, program,
                                                [&](const InstallProgressMessage& m) { sent.push_back(m.event); });
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().starts_with("更新失败（未改动当前版本）：")) << installed.error();
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent.front(), "started");
        EXPECT_EQ(sent.back(), "downloaded");
        EXPECT_TRUE(state.pending_update.read());
        EXPECT_EQ(UpdateServer::read(program), "old program");
    }
}

}  // namespace

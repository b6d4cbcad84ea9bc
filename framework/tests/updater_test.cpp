// The updater against a loopback HTTPS server of ours, with keys and signatures made by the real
// minisign tool and a test CA made by openssl.

#include "plugins/updater.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "update_server.hpp"

namespace fs = std::filesystem;
using namespace vantrel::fw::updater;
using vantrel::testing::UpdateServer;

namespace {

// The kind of a refusal, or nothing when the call succeeded.
template <class T>
std::optional<UpdaterError::Kind> refusal(const std::expected<T, UpdaterError>& result) {
    if (result) return std::nullopt;
    return result.error().kind;
}

// Keys, certificates and the server live for the whole suite: making them is slow.
class UpdaterTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<UpdateServer> server;
    static void SetUpTestSuite() { server = std::make_unique<UpdateServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    CheckSettings settings() const {
        return {server->endpoint(), server->pubkey(), "1.1.0", std::chrono::seconds(20), server->ca_file()};
    }

    // A stand-in program file with its executable bits.
    fs::path stand_in_program() const {
        auto program = server->dir() / "program";
        UpdateServer::write(program, "old program");
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return program;
    }

    Update checked_update() const {
        auto found = check(settings());
        EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().text);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : Update{};
    }

    // No temporary package file is left beside the program.
    void expect_no_leftovers() const {
        for (const auto& entry : fs::directory_iterator(server->dir()))
            EXPECT_EQ(entry.path().filename().string().find(".program.update-"), std::string::npos);
    }
};

TEST_F(UpdaterTest, CheckReadsTheManifestAndKeepsItRaw) {
    server->serve("v1.2.0", server->sign("new", "key"), "new",
                  {{"notes", "fixes"}, {"pub_date", "2025-01-02T03:04:05Z"}, {"min_supported_version", "1.0.0"}});
    auto update = checked_update();
    EXPECT_EQ(update.version, "v1.2.0");
    EXPECT_EQ(update.current_version, "1.1.0");
    EXPECT_EQ(update.notes, "fixes");
    EXPECT_EQ(update.pub_date_rfc3339, "2025-01-02T03:04:05Z");
    EXPECT_EQ(update.download_url, server->base() + "/package");
    EXPECT_EQ(update.raw_manifest["min_supported_version"], "1.0.0");
}

TEST_F(UpdaterTest, OnlyAHigherVersionIsAnUpdate) {
    for (const char* offered : {"1.1.0", "1.0.9", "1.1.0-rc.1"}) {
        server->serve(offered, server->sign("new", "key"), "new");
        auto found = check(settings());
        ASSERT_TRUE(found.has_value()) << found.error().text;
        EXPECT_FALSE(*found) << offered;
    }
}

TEST_F(UpdaterTest, CheckRefusals) {
    server->serve("1.2.0", server->sign("new", "key"), "new");
    auto http_only = settings();
    http_only.endpoint = "http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json";
    EXPECT_EQ(refusal(check(http_only)), UpdaterError::Kind::InsecureEndpoint);

    auto unreachable = settings();
    unreachable.endpoint = "https://127.0.0.1:1/latest.json";
    EXPECT_EQ(refusal(check(unreachable)), UpdaterError::Kind::Network);

    auto untrusted = settings();
    untrusted.ca_file = server->other_ca_file();
    EXPECT_EQ(refusal(check(untrusted)), UpdaterError::Kind::Network);

    server->set_manifest(R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::BadManifest);
    server->set_manifest(R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"http://x/p","signature":"y"}}})");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::InsecureEndpoint);
    server->set_manifest("not json");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::BadManifest);
    server->set_manifest(R"({"version":"1.2.0","notes":)" + std::string(100'000, '[') +
                         std::string(100'000, ']') + "}");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::BadManifest);
}

TEST_F(UpdaterTest, InstallReplacesTheProgramAtomicallyAndKeepsItsMode) {
    std::string contents(100000, 'x');
    server->serve("1.2.0", server->sign(contents, "key"), contents);
    auto update = checked_update();
    auto program = stand_in_program();

    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    bool downloaded = false;
    auto installed = download_and_install(
        update, program,
        [&](std::size_t size, std::optional<std::uint64_t> length) {
            EXPECT_FALSE(downloaded);
            received += size;
            total = length;
        },
        [&] { downloaded = true; });
    ASSERT_TRUE(installed.has_value()) << installed.error().text;
    EXPECT_TRUE(downloaded);
    EXPECT_EQ(received, contents.size());
    EXPECT_EQ(total, contents.size());
    EXPECT_EQ(UpdateServer::read(program), contents);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    expect_no_leftovers();
}

TEST_F(UpdaterTest, LegacySignatureOverTheWholeFileVerifies) {
    server->serve("1.2.0", server->sign("legacy package", "key", true), "legacy package");
    auto program = stand_in_program();
    auto installed = download_and_install(checked_update(), program, [](auto, auto) {}, [] {});
    ASSERT_TRUE(installed.has_value()) << installed.error().text;
    EXPECT_EQ(UpdateServer::read(program), "legacy package");
}

TEST_F(UpdaterTest, RefusedInstallsLeaveTheProgramUntouched) {
    auto good = server->sign("genuine", "key");
    struct Case {
        const char* name;
        std::string signature, served;
    } cases[] = {
        {"tampered package", good, "genuinf"},
        {"another key", server->sign("genuine", "other"), "genuine"},
        {"truncated signature", good.substr(0, good.size() / 2), "genuine"},
        {"not base64", "%%%", "genuine"},
    };
    for (const auto& c : cases) {
        server->serve("1.2.0", c.signature, c.served);
        auto program = stand_in_program();
        auto installed = download_and_install(checked_update(), program, [](auto, auto) {}, [] {});
        EXPECT_EQ(refusal(installed), UpdaterError::Kind::BadSignature) << c.name;
        if (!installed) {
            EXPECT_FALSE(updater_error_text(installed.error()).empty());
        }
        EXPECT_EQ(UpdateServer::read(program), "old program") << c.name;
        expect_no_leftovers();
    }
}

TEST_F(UpdaterTest, AForeignPublicKeyOrAnUnreachablePackageIsRefused) {
    server->serve("1.2.0", server->sign("genuine", "key"), "genuine");
    auto foreign_key = checked_update();
    foreign_key.pubkey = server->other_pubkey();
    auto unreachable = checked_update();
    unreachable.download_url = "https://127.0.0.1:1/package";

    auto program = stand_in_program();
    EXPECT_EQ(refusal(download_and_install(foreign_key, program, [](auto, auto) {}, [] {})),
              UpdaterError::Kind::BadSignature);
    EXPECT_EQ(refusal(download_and_install(unreachable, program, [](auto, auto) {}, [] {})),
              UpdaterError::Kind::Network);
    EXPECT_EQ(UpdateServer::read(program), "old program");
    expect_no_leftovers();
}

}  // namespace

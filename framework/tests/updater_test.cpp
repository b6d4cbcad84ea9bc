// The updater against a loopback HTTPS server of ours, with keys and signatures made by the real
// minisign tool and a test CA made by openssl.

#include "vantrel/fw/plugins/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/update_package.hpp"
#include "update_server.hpp"

namespace fs = std::filesystem;
using namespace vantrel::fw::updater;
using vantrel::testing::SharedUpdateServer;
using vantrel::testing::UpdateServer;

namespace {

// 1048576 bytes is the manifest limit named in the refusal text below; kGiB, 1073741824, is the
// limit for a package sent without a length.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1 << 30;

// The kind of a refusal, or nothing when the call succeeded.
template <class T>
std::optional<UpdaterError::Kind> refusal(const std::expected<T, UpdaterError>& result) {
    // Success gives nullopt, so comparing with a Kind fails whenever the call succeeded, and
    // comparing with std::nullopt, as the package cases do, expects success.
    if (result) return std::nullopt;
    return result.error().kind;
}

// The text of a refusal, or "" when the call succeeded.
template <class T>
std::string refusal_text(const std::expected<T, UpdaterError>& result) {
    // A success gives "", so a `contains` check on the text fails unless the part looked for is
    // itself empty.
    return result ? std::string() : result.error().text;
}

// Used to match the front of a refusal text whose tail depends on the machine, such as the free
// space reported.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The updater's calls, each waited for on the calling thread.
std::expected<std::optional<Update>, UpdaterError> check(const CheckSettings& settings) {
    // The updater answers through a callback, possibly on another thread. The promise turns that
    // into a blocking call. `get` waits until the callback has set the value, so `found` on this
    // stack outlives the call.
    std::promise<std::expected<std::optional<Update>, UpdaterError>> found;
    vantrel::fw::updater::check(settings, [&found](auto outcome) { found.set_value(std::move(outcome)); });
    return found.get_future().get();
}

// The same blocking wrapper for the install. `on_chunk` and `on_downloaded` are handed through as
// they are, so they run wherever the updater calls them.
std::expected<void, UpdaterError> download_and_install(const Update& update, const fs::path& program,
                                                       ChunkCallback on_chunk, std::function<void()> on_downloaded) {
    std::promise<std::expected<void, UpdaterError>> installed;
    vantrel::fw::updater::download_and_install(update, program, std::move(on_chunk), std::move(on_downloaded),
                                               [&installed](auto outcome) { installed.set_value(std::move(outcome)); });
    return installed.get_future().get();
}

// Keys, certificates and the server live for the whole suite: making them is slow.
class UpdaterTest : public ::testing::Test {
protected:
    // One server for the whole suite. A failed start is kept in `failure`, and every test's SetUp
    // then fails with it, where a throwing SetUpTestSuite would only have skipped them.
    static inline SharedUpdateServer server;
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }
    void SetUp() override { ASSERT_TRUE(server.ready()) << server.failure(); }

    // In order: the https manifest address, the "key" public key, 1.1.0 as the running version, a
    // 20-second limit, and the test CA, so the loopback certificate verifies.
    CheckSettings settings() const {
        return {server->endpoint(), server->pubkey(), "1.1.0", std::chrono::seconds(20), server->ca_file()};
    }

    // A stand-in program file with its executable bits.
    fs::path stand_in_program() const {
        // Named "program" so that its package files start with ".program.update-", the prefix
        // package_files looks for. The mode owner rwx, group r-x, is the one the install test
        // expects to survive.
        auto program = server->dir() / "program";
        UpdateServer::write(program, "old program");
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return program;
    }

    // Uses EXPECT rather than ASSERT, so a failed check is recorded but still returns an empty
    // Update. `found && *found` needs both a success and an offered update.
    Update checked_update() const {
        auto found = check(settings());
        EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().text);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : Update{};
    }

    // The package files beside the stand-in program.
    static std::vector<fs::path> package_files() {
        // Lists every entry with the prefix, directories and links included. While a download is
        // under way, exactly one is expected.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(server->dir()))
            if (entry.path().filename().string().starts_with(".program.update-")) found.push_back(entry.path());
        return found;
    }

    // No temporary package file is left beside the program.
    void expect_no_leftovers() const { EXPECT_EQ(package_files(), std::vector<fs::path>{}); }

    // What an install reported, and how it ended.
    struct Install {
        // `received` sums the sizes passed to the chunk callback. It is zero when nothing was
        // downloaded.
        std::expected<void, UpdaterError> result;
        std::uint64_t received = 0;
    };
    // `run` is captured by reference; this is sound because download_and_install blocks until the
    // install has ended. The default `on_downloaded` does nothing.
    static Install install(const Update& update, const fs::path& program,
                           const std::function<void()>& on_downloaded = [] {}) {
        Install run;
        run.result = download_and_install(
            update, program, [&](std::size_t size, std::optional<std::uint64_t>) { run.received += size; },
            on_downloaded);
        return run;
    }
};

// The extra keys are merged into the manifest. min_supported_version, which Update has no field
// for, must still be readable through raw_manifest.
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

// The running version is 1.1.0. The test expects no update for an equal version, a lower one, or a
// prerelease of the running version.
TEST_F(UpdaterTest, OnlyAHigherVersionIsAnUpdate) {
    for (const char* offered : {"1.1.0", "1.0.9", "1.1.0-rc.1"}) {
        server->serve(offered, server->sign("new", "key"), "new");
        auto found = check(settings());
        ASSERT_TRUE(found.has_value()) << found.error().text;
        EXPECT_FALSE(*found) << offered;
    }
}

// Plain http to the https server's port is refused as insecure before any exchange. Port 1 and a
// CA that did not sign the server certificate both end as Network.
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

    // A manifest with no linux-x86_64 entry offers nothing for this platform and is a bad
    // manifest. A plain-http package address is refused already at check time.
    server->set_manifest(R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::BadManifest);
    server->set_manifest(R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"http://x/p","signature":"y"}}})");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::InsecureEndpoint);
    server->set_manifest("not json");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::BadManifest);
    // 100,000 nested brackets make about 200 KB, well under the 1 MiB limit. So it is the nesting,
    // not the size, that must be refused as a bad manifest.
    server->set_manifest(R"({"version":"1.2.0","notes":)" + std::string(100'000, '[') +
                         std::string(100'000, ']') + "}");
    EXPECT_EQ(refusal(check(settings())), UpdaterError::Kind::BadManifest);
}

// `whole` announces the exact length, so `total` must be 100000. The chunk callback checks that no
// chunk arrives after `on_downloaded` has run.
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

// `legacy` has minisign sign the bytes themselves rather than their BLAKE2b-512 hash. Both forms
// must verify.
TEST_F(UpdaterTest, LegacySignatureOverTheWholeFileVerifies) {
    server->serve("1.2.0", server->sign("legacy package", "key", true), "legacy package");
    auto program = stand_in_program();
    auto installed = download_and_install(checked_update(), program, [](auto, auto) {}, [] {});
    ASSERT_TRUE(installed.has_value()) << installed.error().text;
    EXPECT_EQ(UpdateServer::read(program), "legacy package");
}

// The cases are: one changed byte, a signature by the other key, half a base64 signature, and text
// that is not base64 at all. Each must be BadSignature with a readable text, leave the old
// program, and leave no package file.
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

// Setting `pubkey` on the Update itself must override what the check used. The same program file
// serves both refusals and must be untouched after them.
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

// The manifest names an https address that redirects to plain http. Its min_supported_version
// equals the offered version. Both the manifest and the package are also served on the plain port.
TEST_F(UpdaterTest, EveryHopOfTheManifestAndThePackageDownloadMustBeHttps) {
    // The plain-http copy forces its offer and points to a package that leaves https as well.
    const std::string package = "genuine package";
    const auto signature = server->sign(package, "key");
    auto forced = UpdateServer::manifest("1.2.0", signature,
                                         server->redirect("package", server->plain_base() + "/package"));
    forced["min_supported_version"] = "1.2.0";
    server->set_manifest(forced.dump());
    server->set_package(UpdateServer::whole(package));
    auto program = stand_in_program();

    auto downgraded = settings();
    // Here the manifest address itself redirects to plain http. The refusal must name the plain
    // address it would have gone to.
    downgraded.endpoint = server->redirect("manifest", server->plain_base() + "/latest.json");
    auto refused = check(downgraded);
    EXPECT_EQ(refusal(refused), UpdaterError::Kind::InsecureEndpoint);
    EXPECT_TRUE(contains(refusal_text(refused), "not https: " + server->plain_base() + "/latest.json"))
        << refusal_text(refused);

    auto update = checked_update();
    // Both servers count /package requests on one shared counter. An unchanged count therefore
    // means neither was asked, while the https /moved/ hop is not counted.
    auto requests = server->package_requests();
    auto installed = install(update, program);
    EXPECT_EQ(refusal(installed.result), UpdaterError::Kind::InsecureEndpoint);
    EXPECT_TRUE(contains(refusal_text(installed.result), "not https: " + server->plain_base() + "/package"))
        << refusal_text(installed.result);
    EXPECT_EQ(server->package_requests(), requests);  // the plain address was never asked
    EXPECT_EQ(installed.received, 0u);
    EXPECT_EQ(UpdateServer::read(program), "old program");
    expect_no_leftovers();

    // Redirects that stay on https are followed.
    auto moved = settings();
    // Both redirects stay on the https server, so they must be followed through to an installed
    // package.
    moved.endpoint = server->redirect("secure-manifest", server->endpoint());
    server->set_manifest(UpdateServer::manifest("1.2.0", signature,
                                                server->redirect("secure-package", server->base() + "/package"))
                             .dump());
    auto found = check(moved);
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().text);
    auto followed = install(**found, program);
    ASSERT_TRUE(followed.result.has_value()) << followed.result.error().text;
    EXPECT_EQ(UpdateServer::read(program), package);
}

// `on_downloaded` runs after the download has finished. It moves `swap` over the single package
// file, so the install sees a different file under the same name.
TEST_F(UpdaterTest, APackageFileSwappedBeforeTheRenameIsRefused) {
    const std::string genuine = "genuine package";
    server->serve("1.2.0", server->sign(genuine, "key"), genuine);
    struct Case {
        const char* name;
        std::string swapped_in;
    } cases[] = {
        {"an unsigned script", "#!/bin/sh\necho swapped\n"},
        // Signed bytes in a file of the swapper's: once installed, it could rewrite it at will.
        {"the genuine bytes in the swapper's own file", genuine},
    };
    for (const auto& c : cases) {
        auto program = stand_in_program();
        auto swap = server->dir() / "swap";
        UpdateServer::write(swap, c.swapped_in);
        auto installed = install(checked_update(), program, [&] {
            auto written = package_files();
            ASSERT_EQ(written.size(), 1u);
            fs::rename(swap, written[0]);
        });
        // Both cases must give the same Io refusal text and keep the old program.
        EXPECT_EQ(refusal(installed.result), UpdaterError::Kind::Io) << c.name;
        EXPECT_EQ(refusal_text(installed.result), "the package file was replaced before the install") << c.name;
        EXPECT_EQ(UpdateServer::read(program), "old program") << c.name;
        expect_no_leftovers();
    }
}

// The manifest size limit must hold whether or not a length is announced, and also for a body that
// never ends.
TEST_F(UpdaterTest, TheManifestIsReadUpToOneMebibyte) {
    const auto signature = server->sign("new", "key");
    // A manifest that its notes pad to `size` bytes.
    auto padded = [&](std::uint64_t size) {
        auto manifest = UpdateServer::manifest("1.2.0", signature, server->base() + "/package");
        // The empty notes string is set first, so the dump already counts its two quotes. If it is
        // 200 bytes, notes of kMiB − 200 'n's make exactly kMiB, since 'n' needs no escaping.
        manifest["notes"] = "";
        manifest["notes"] = std::string(size - manifest.dump().size(), 'n');
        return manifest.dump();
    };
    struct Case {
        const char* name;
        UpdateServer::Stream manifest;
        // The braced Streams carry no announced length, so they are sent chunked.
        bool read;
    } cases[] = {
        {"1 MiB with its length", UpdateServer::whole(padded(kMiB)), true},
        {"1 MiB chunked", {padded(kMiB), kMiB, std::nullopt}, true},
        {"a byte more with its length", UpdateServer::whole(padded(kMiB + 1)), false},
        {"a byte more chunked", {padded(kMiB + 1), kMiB + 1, std::nullopt}, false},
        {"endless", {R"({"notes":")", UpdateServer::kEndless, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        server->set_manifest(c.manifest);
        auto found = check(settings());
        if (c.read) {
            // A notes field this long shows that the full mebibyte was read, not a cut-off prefix.
            EXPECT_TRUE(found && *found && (**found).notes->size() > kMiB - 1000) << c.name;
        } else {
            EXPECT_EQ(refusal(found), UpdaterError::Kind::BadManifest) << c.name;
            EXPECT_EQ(refusal_text(found), "the release manifest is larger than 1048576 bytes") << c.name;
        }
    }
}

// The cases are: an over-long body beyond its announced length, no length at exactly 1 GiB, one
// byte past that, and a length far beyond any free space.
TEST_F(UpdaterTest, APackageNeverOutgrowsItsLengthOrOneGibibyteWithoutOne) {
    const std::string genuine = "genuine package";
    server->serve("1.2.0", server->sign(genuine, "key"), genuine);
    const auto update = checked_update();
    const auto size = genuine.size();
    struct Case {
        const char* name;
        UpdateServer::Stream package;
        std::optional<UpdaterError::Kind> refused;
        std::uint64_t received;
        const char* text;
    } cases[] = {
        // The byte past the announced length is never taken: the signed bytes install.
        {"a byte more than announced", {genuine + "!", size + 1, size}, std::nullopt, size, nullptr},
        // Taken whole: only the signature, made for other bytes, refuses it.
        {"1 GiB without a length", {"", kGiB, std::nullopt}, UpdaterError::Kind::BadSignature, kGiB, nullptr},
        {"a byte more without a length", {"", kGiB + 1, std::nullopt}, UpdaterError::Kind::Network, kGiB,
         "the package download announced no length and passed 1073741824 bytes"},
        // Refused before a byte is written.
        {"longer than the free space", {"", 0, std::uint64_t{1} << 60}, UpdaterError::Kind::Io, 0,
         "not enough free space beside the program for the package: 1152921504606846976 bytes announced, "},
    };
    for (const auto& c : cases) {
        server->set_package(c.package);
        auto program = stand_in_program();
        auto installed = install(update, program);
        EXPECT_EQ(refusal(installed.result), c.refused) << c.name;
        if (c.text) {
            EXPECT_TRUE(contains(refusal_text(installed.result), c.text)) << refusal_text(installed.result);
        }
        // Where a download is cut off past the limit depends on how chunks arrive, so only an
        // upper bound holds.
        if (c.refused && *c.refused == UpdaterError::Kind::Network) {
            EXPECT_LE(installed.received, kGiB) << c.name;
        } else {
            EXPECT_EQ(installed.received, c.received) << c.name;
        }
        EXPECT_EQ(UpdateServer::read(program), c.refused ? "old program" : genuine) << c.name;
        expect_no_leftovers();
    }
}

// A package that keeps trickling in (16 bytes every quarter second) is not a download that
// stalled outright, but one that would never end in any useful time.
TEST_F(UpdaterTest, APackageThatTricklesInIsRefusedAsStalled) {
    // 640 bytes in 16-byte blocks with 250 ms between them come to 64 bytes a second. The whole
    // download would take about 10 seconds.
    const std::string genuine(640, 'p');
    server->serve("1.2.0", server->sign(genuine, "key"), genuine);
    auto update = checked_update();
    // The stall window follows this timeout: the expected text names 2 seconds.
    update.timeout = std::chrono::seconds(2);
    UpdateServer::Stream trickle = UpdateServer::whole(genuine);
    trickle.block = 16;
    trickle.pause = std::chrono::milliseconds(250);
    server->set_package(trickle);
    auto program = stand_in_program();

    auto installed = install(update, program);
    EXPECT_EQ(refusal(installed.result), UpdaterError::Kind::Network);
    EXPECT_EQ(refusal_text(installed.result),
              "the package download stalled: less than 1024 bytes a second arrived for 2 seconds");
    // Fewer than 640 bytes shows the download was cut off rather than finished slowly.
    EXPECT_LT(installed.received, genuine.size());
    EXPECT_EQ(UpdateServer::read(program), "old program");
    expect_no_leftovers();
}

// Another process sweeps up leftover package files all the while. It can take a new package
// file's name away only before the file is locked; the install then makes another, so every
// package file it goes on with is still there, locked, under its name.
TEST_F(UpdaterTest, ASweepInAnotherProcessNeverTakesAPackageFileAway) {
    // Each child loops forever on the sweep, so it never returns into the test code. The parent
    // kills both with SIGKILL and reaps them with waitpid.
    auto program = stand_in_program();
    std::vector<pid_t> sweepers;
    for (int i = 0; i < 2; ++i) {
        const pid_t sweeper = ::fork();
        ASSERT_GE(sweeper, 0);
        if (sweeper == 0) {
            while (true) remove_stale_packages(program);
        }
        sweepers.push_back(sweeper);
    }
    // Without the lock taken safely, about one package file in 120 was refused or lost here.
    constexpr int kRounds = 10000;
    int refused = 0, lost = 0;
    std::string refusal_seen;
    for (int round = 0; round < kRounds; ++round) {
        // An empty signature is enough, because only `begin` is exercised and nothing is
        // downloaded. With a sweep racing each call, the begin must never fail, and its file must
        // be the only package file while `begun` is alive.
        auto begun = PackageDownload::begin(program, std::nullopt, PackageSignature("", server->pubkey()));
        if (!begun) {
            ++refused;
            refusal_seen = begun.error().text;
        } else if (package_files().size() != 1) {
            ++lost;
        }
    }
    for (pid_t sweeper : sweepers) {
        ::kill(sweeper, SIGKILL);
        ::waitpid(sweeper, nullptr, 0);
    }
    EXPECT_EQ(refused, 0) << refusal_seen;
    EXPECT_EQ(lost, 0) << "of " << kRounds << " package files";
    expect_no_leftovers();
}

TEST_F(UpdaterTest, AnInstallRemovesOnlyThePackageFilesOfCrashedInstalls) {
    const std::string genuine = "genuine package";
    server->serve("1.2.0", server->sign(genuine, "key"), genuine);
    auto program = stand_in_program();
    const auto dir = server->dir();
    // Six letters or digits after the prefix mark a crashed install's file. Both of these must be
    // swept.
    UpdateServer::write(dir / ".program.update-Ab3xZ9", "part of a package");
    UpdateServer::write(dir / ".program.update-000000", "part of another");

    // One character too few or too many, an underscore, a suffix, another program's name, no
    // leading dot, and a misspelt word: none of these matches, so all must stay.
    const std::vector<std::string> kept_files = {
        ".program.update-Ab3xZ",   ".program.update-Ab3xZ90", ".program.update-Ab3_Z9", ".program.update-Ab3xZ9.old",
        ".other.update-Ab3xZ9",    "program.update-Ab3xZ9",   ".program.updatf-Ab3xZ9",
    };
    for (const auto& name : kept_files) UpdateServer::write(dir / name, "not a package file");
    // A directory and a link that match the name pattern must stay. The link's target must stay
    // unchanged too.
    fs::create_directory(dir / ".program.update-Dir123");
    UpdateServer::write(dir / "target", "a link's target");
    fs::create_symlink(dir / "target", dir / ".program.update-Lnk123");
    // The file of an install that is still running in another process: it holds the lock.
    UpdateServer::write(dir / ".program.update-Held12", "part of a running install");
    // A flock lock belongs to the open file description, so it counts as held even against an
    // attempt from this same process.
    int held = ::open((dir / ".program.update-Held12").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    auto installed = install(checked_update(), program);
    ASSERT_TRUE(installed.result.has_value()) << installed.result.error().text;
    EXPECT_FALSE(fs::exists(dir / ".program.update-Ab3xZ9"));
    EXPECT_FALSE(fs::exists(dir / ".program.update-000000"));
    for (const auto& name : kept_files) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / ".program.update-Dir123"));
    EXPECT_TRUE(fs::is_symlink(dir / ".program.update-Lnk123"));
    EXPECT_EQ(UpdateServer::read(dir / "target"), "a link's target");
    EXPECT_TRUE(fs::exists(dir / ".program.update-Held12"));

    ::close(held);
    // The folder is shared by the whole suite. These entries are removed so that later tests'
    // package_files and expect_no_leftovers do not see them.
    for (const auto& name : kept_files) fs::remove(dir / name);
    for (const auto* name : {".program.update-Dir123", ".program.update-Lnk123", ".program.update-Held12", "target"})
        fs::remove(dir / name);
}

}  // namespace

#include "vantrel/fw/plugins/updater.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "vantrel/core/config.hpp"
#include "vantrel/core/http.hpp"
#include "vantrel/core/json_text.hpp"
#include "plugins/update_package.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/core/semver.hpp"
#include "vantrel/core/url.hpp"

namespace vantrel::fw::updater {

namespace {

UpdaterError fail(UpdaterError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// The least a package download must bring, on average over the update's timeout (20 s). A
// release of some tens of MiB takes hours at this rate, so no usable download falls below it,
// while a server that trickles a few bytes at a time cannot keep an install waiting as long as
// it likes.
constexpr std::uint32_t kPackageIdleFloor = 1024;  // bytes a second

// A release manifest is a few hundred bytes of JSON (versions, notes, one entry per platform);
// 1 MiB leaves room for long notes while an endless answer cannot fill memory.
constexpr std::size_t kManifestLimit = std::size_t{1} << 20;

UpdaterError network_error(const http::Error& error) {
    if (error.kind == http::Error::Kind::TimedOut) return fail(UpdaterError::Kind::Network, "the request timed out");
    if (error.kind == http::Error::Kind::NotHttps) return fail(UpdaterError::Kind::InsecureEndpoint, error.text);
    return fail(UpdaterError::Kind::Network, error.text);
}

// What a download of the updater does with a successful answer, on the HTTP loop's thread (so
// each step stays short): `begin` sees the announced length, `take` each piece of the body;
// either may refuse, which ends the download with that error.
struct Sink {
    std::function<std::optional<UpdaterError>(std::optional<std::uint64_t> announced)> begin;
    std::function<std::optional<UpdaterError>(std::string_view bytes)> take;
};
using Finished = std::move_only_function<void(std::expected<void, UpdaterError>)>;

// A GET of the updater on the shared HTTP loop. An answer outside 2xx is refused with a text
// naming `what` answered ("the update server", "the package download"); `finished` gets how the
// download ended, on the loop's thread.
class Get final : public http::Receiver {
public:
    Get(std::string what, const http::ClientSettings& client, Sink sink, Finished finished)
        : what_(std::move(what)), sink_(std::move(sink)), finished_(std::move(finished)) {
        if (client.idle_timeout)
            stalled_text_ = what_ + " stalled: less than " + std::to_string(client.idle_floor) +
                            " bytes a second arrived for " + std::to_string(client.idle_timeout->count()) +
                            " seconds";
    }

    bool head(const http::Head& head) override {
        answered_ = true;
        if (head.status < 200 || head.status > 299)
            failure_ = fail(UpdaterError::Kind::Network, what_ + " answered with status " + std::to_string(head.status));
        else
            failure_ = sink_.begin(head.content_length());
        return !failure_;
    }
    bool body(std::string_view bytes) override {
        failure_ = sink_.take(bytes);
        return !failure_;
    }
    void end(std::expected<void, http::Error> outcome) override {
        if (failure_) return finished_(std::unexpected(std::move(*failure_)));
        // Once the answer has begun, only the idle rule can time the download out.
        if (!outcome && outcome.error().kind == http::Error::Kind::TimedOut && answered_ && !stalled_text_.empty())
            return finished_(std::unexpected(fail(UpdaterError::Kind::Network, stalled_text_)));
        if (!outcome) return finished_(std::unexpected(network_error(outcome.error())));
        finished_({});
    }

private:
    std::string what_;
    Sink sink_;
    Finished finished_;
    std::optional<UpdaterError> failure_;
    std::string stalled_text_;  // for a download with an idle rule
    bool answered_ = false;
};

// Every hop, redirects included, must be https; `client` brings the CA bundle and the time limit.
void get(const std::string& address, http::ClientSettings client, std::string what, Sink sink, Finished finished) {
    client.user_agent = "vantrel-updater";
    client.https_only = true;
    auto receiver = std::make_unique<Get>(std::move(what), client, std::move(sink), std::move(finished));
    http::start(client, {http::Request::Method::Get, address, {}, {}}, std::move(receiver));
}

bool is_https(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed && parsed->scheme() == "https";
}

std::optional<std::string> optional_string(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string manifest_too_large_text() {
    return "the release manifest is larger than " + std::to_string(kManifestLimit) + " bytes";
}

// Reads the body of the release manifest for `settings`.
std::expected<std::optional<Update>, UpdaterError> read_manifest(const CheckSettings& settings, std::string_view body) {
    auto manifest = json_text::read(body).value_or(nullptr);
    if (!manifest.is_object())
        return std::unexpected(fail(UpdaterError::Kind::BadManifest, "the release manifest is not a JSON object"));
    auto version_text = optional_string(manifest, "version");
    auto version = version_text ? config::parse_version_text(*version_text) : std::nullopt;
    if (!version)
        return std::unexpected(fail(UpdaterError::Kind::BadManifest, "the release manifest has no valid version"));
    auto current = config::parse_version_text(settings.current_version);
    if (!current)
        return std::unexpected(fail(UpdaterError::Kind::BadManifest,
                                    "the running version is not a valid version: " + settings.current_version));
    if (!(*version > *current)) return std::optional<Update>{};

    const auto platforms = manifest.find("platforms");
    const nlohmann::json* entry = nullptr;
    if (platforms != manifest.end() && platforms->is_object()) {
        auto found = platforms->find(kPlatform);
        if (found != platforms->end() && found->is_object()) entry = &*found;
    }
    auto package_url = entry ? optional_string(*entry, "url") : std::nullopt;
    auto signature = entry ? optional_string(*entry, "signature") : std::nullopt;
    if (!package_url || !signature)
        return std::unexpected(fail(UpdaterError::Kind::BadManifest,
                                    "the release manifest has no package for " + std::string(kPlatform)));
    if (!is_https(*package_url))
        return std::unexpected(fail(UpdaterError::Kind::InsecureEndpoint,
                                    "the package address must be an https address: " + *package_url));

    Update update;
    update.version = *version_text;
    update.current_version = settings.current_version;
    update.notes = optional_string(manifest, "notes");
    update.pub_date_rfc3339 = optional_string(manifest, "pub_date");
    update.download_url = std::move(*package_url);
    update.signature = std::move(*signature);
    update.raw_manifest = std::move(manifest);
    update.pubkey = settings.pubkey;
    update.timeout = settings.timeout;
    update.ca_file = settings.ca_file;
    return update;
}

}  // namespace

std::string updater_error_text(const UpdaterError& error) { return error.text; }

void check(const CheckSettings& settings, CheckDone done) {
    if (!is_https(settings.endpoint))
        return done(std::unexpected(fail(UpdaterError::Kind::InsecureEndpoint,
                                         "the update endpoint must be an https address: " + settings.endpoint)));
    // Refused as soon as it announces or passes kManifestLimit bytes.
    auto body = std::make_shared<std::string>();
    Sink sink{[](std::optional<std::uint64_t> announced) -> std::optional<UpdaterError> {
                  if (announced && *announced > kManifestLimit)
                      return fail(UpdaterError::Kind::BadManifest, manifest_too_large_text());
                  return std::nullopt;
              },
              [body](std::string_view bytes) -> std::optional<UpdaterError> {
                  if (bytes.size() > kManifestLimit - body->size())
                      return fail(UpdaterError::Kind::BadManifest, manifest_too_large_text());
                  body->append(bytes);
                  return std::nullopt;
              }};
    // The timeout counts from the request: the whole manifest must arrive within it.
    http::ClientSettings client;
    client.ca_file = settings.ca_file;
    client.total_timeout = settings.timeout;
    get(settings.endpoint, std::move(client), "the update server", std::move(sink),
        [settings, body, done = std::move(done)](std::expected<void, UpdaterError> fetched) mutable {
            spawn([settings = std::move(settings), body, fetched = std::move(fetched), done = std::move(done)]() mutable {
                if (!fetched) return done(std::unexpected(std::move(fetched.error())));
                done(read_manifest(settings, *body));
            });
        });
}

void download_and_install(const Update& update, const std::filesystem::path& program, ChunkCallback on_chunk,
                          DownloadedCallback on_downloaded, InstallDone done) {
    if (!is_https(update.download_url))
        return done(std::unexpected(fail(UpdaterError::Kind::InsecureEndpoint,
                                         "the package address must be an https address: " + update.download_url)));
    remove_stale_packages(program);

    // The package file, begun once the answer's length is known. It is closed before `done`
    // runs: a program file still open for writing cannot be started.
    struct Package {
        std::optional<PackageDownload> file;
        std::optional<std::uint64_t> announced;
    };
    auto package = std::make_shared<Package>();
    Sink sink{[package, program, signature = PackageSignature(update.signature, update.pubkey)](
                  std::optional<std::uint64_t> announced) mutable -> std::optional<UpdaterError> {
                  auto begun = PackageDownload::begin(program, announced, std::move(signature));
                  if (!begun) return begun.error();
                  package->file = std::move(*begun);
                  package->announced = announced;
                  return std::nullopt;
              },
              [package, on_chunk = std::move(on_chunk)](std::string_view bytes) -> std::optional<UpdaterError> {
                  if (auto consumed = package->file->consume(bytes); !consumed) return consumed.error();
                  on_chunk(bytes.size(), package->announced);
                  return std::nullopt;
              }};
    // The timeout is an idle one: a whole package need not arrive within it, but it must keep
    // coming at kPackageIdleFloor.
    http::ClientSettings client;
    client.ca_file = update.ca_file;
    client.idle_timeout = update.timeout;
    client.idle_floor = kPackageIdleFloor;
    get(update.download_url, std::move(client), "the package download", std::move(sink),
        [package, on_downloaded = std::move(on_downloaded), done = std::move(done)](
            std::expected<void, UpdaterError> downloaded) mutable {
            if (downloaded) on_downloaded();
            // Verifying may read the whole package again: never on the loop's thread.
            spawn([package, downloaded = std::move(downloaded), done = std::move(done)]() mutable {
                auto installed = downloaded ? package->file->install() : std::move(downloaded);
                package->file.reset();
                done(std::move(installed));
            });
        });
}

void UpdaterPlugin::on_setup(AppHandle app) { remove_stale_packages(app.executable()); }

void UpdaterPlugin::on_exit(AppHandle) { remove_unfinished_packages(); }

}  // namespace vantrel::fw::updater

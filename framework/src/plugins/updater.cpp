#include "plugins/updater.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "config.hpp"
#include "http.hpp"
#include "json_text.hpp"
#include "plugins/update_package.hpp"
#include "semver.hpp"
#include "url.hpp"

namespace vantrel::fw::updater {

namespace {

UpdaterError fail(UpdaterError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// A release manifest is a few hundred bytes of JSON (versions, notes, one entry per platform);
// 1 MiB leaves room for long notes while an endless answer cannot fill memory.
constexpr std::size_t kManifestLimit = std::size_t{1} << 20;

// Stops the stop source when no progress was reported for `timeout`.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds timeout)
        : timeout_(timeout), last_(std::chrono::steady_clock::now()), thread_([this](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              while (!stop.stop_requested()) {
                  auto deadline = last_ + timeout_;
                  if (std::chrono::steady_clock::now() >= deadline) {
                      expired_ = true;
                      source_.request_stop();
                      return;
                  }
                  wake_.wait_until(lock, stop, deadline, [] { return false; });
              }
          }) {}
    void progress() {
        std::lock_guard lock(mutex_);
        last_ = std::chrono::steady_clock::now();
    }
    std::stop_token token() const { return source_.get_token(); }
    bool expired() const {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    std::chrono::seconds timeout_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::chrono::steady_clock::time_point last_;
    bool expired_ = false;
    std::stop_source source_;
    std::jthread thread_;  // last: it reads the members above
};

UpdaterError network_error(const http::Error& error, const Watchdog& watchdog) {
    if (watchdog.expired()) return fail(UpdaterError::Kind::Network, "the request timed out");
    if (error.kind == http::Error::Kind::NotHttps) return fail(UpdaterError::Kind::InsecureEndpoint, error.text);
    return fail(UpdaterError::Kind::Network, error.text);
}

// Starts a GET of `address` that `watchdog` may stop; every hop, redirects included, must be
// https. An answer outside 2xx is refused with a text naming `what` answered: "the update
// server", "the package download".
std::expected<http::Transfer, UpdaterError> get(const std::string& address, const std::optional<std::string>& ca_file,
                                                const Watchdog& watchdog, std::string_view what) {
    http::ClientSettings client{"vantrel-updater", ca_file, true};
    auto transfer = http::Transfer::start(client, {http::Request::Method::Get, address, {}, {}}, watchdog.token());
    if (!transfer) return std::unexpected(network_error(transfer.error(), watchdog));
    if (transfer->status() < 200 || transfer->status() > 299)
        return std::unexpected(fail(UpdaterError::Kind::Network, std::string(what) + " answered with status " +
                                                                     std::to_string(transfer->status())));
    return std::move(*transfer);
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

// The answer's Content-Length; nothing when it has none or it is not a plain decimal number.
std::optional<std::uint64_t> content_length(const http::Transfer& transfer) {
    auto value = transfer.header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

std::string manifest_too_large_text() {
    return "the release manifest is larger than " + std::to_string(kManifestLimit) + " bytes";
}

// The manifest's body, refused as soon as it announces or passes kManifestLimit bytes. The
// watchdog's time counts from the request: the whole manifest must arrive within it.
std::expected<std::string, UpdaterError> read_manifest(http::Transfer& transfer, const Watchdog& watchdog) {
    if (auto announced = content_length(transfer); announced && *announced > kManifestLimit)
        return std::unexpected(fail(UpdaterError::Kind::BadManifest, manifest_too_large_text()));
    std::string body;
    for (;;) {
        auto chunk = transfer.next_chunk(watchdog.token());
        if (!chunk) return std::unexpected(network_error(chunk.error(), watchdog));
        if (!*chunk) return body;
        if ((*chunk)->size() > kManifestLimit - body.size())
            return std::unexpected(fail(UpdaterError::Kind::BadManifest, manifest_too_large_text()));
        body += **chunk;
    }
}

}  // namespace

std::string updater_error_text(const UpdaterError& error) { return error.text; }

std::expected<std::optional<Update>, UpdaterError> check(const CheckSettings& settings) {
    if (!is_https(settings.endpoint))
        return std::unexpected(fail(UpdaterError::Kind::InsecureEndpoint,
                                    "the update endpoint must be an https address: " + settings.endpoint));
    Watchdog watchdog(settings.timeout);
    auto transfer = get(settings.endpoint, settings.ca_file, watchdog, "the update server");
    if (!transfer) return std::unexpected(transfer.error());
    auto body = read_manifest(*transfer, watchdog);
    if (!body) return std::unexpected(body.error());

    auto manifest = json_text::read(*body).value_or(nullptr);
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

std::expected<void, UpdaterError> download_and_install(const Update& update, const std::filesystem::path& program,
                                                       const ChunkCallback& on_chunk,
                                                       const DownloadedCallback& on_downloaded) {
    if (!is_https(update.download_url))
        return std::unexpected(fail(UpdaterError::Kind::InsecureEndpoint,
                                    "the package address must be an https address: " + update.download_url));
    remove_stale_packages(program);

    std::optional<PackageDownload> package;
    {
        Watchdog watchdog(update.timeout);
        auto transfer = get(update.download_url, update.ca_file, watchdog, "the package download");
        if (!transfer) return std::unexpected(transfer.error());
        auto total = content_length(*transfer);
        auto begun = PackageDownload::begin(program, total, PackageSignature(update.signature, update.pubkey));
        if (!begun) return std::unexpected(begun.error());
        package = std::move(*begun);
        for (;;) {
            watchdog.progress();
            auto chunk = transfer->next_chunk(watchdog.token());
            if (!chunk) return std::unexpected(network_error(chunk.error(), watchdog));
            if (!*chunk) break;
            if (auto consumed = package->consume(**chunk); !consumed) return std::unexpected(consumed.error());
            on_chunk((*chunk)->size(), total);
        }
    }
    on_downloaded();
    return package->install();
}

void UpdaterPlugin::on_setup(AppHandle app) { remove_stale_packages(app.executable()); }

void UpdaterPlugin::on_exit(AppHandle) { remove_unfinished_packages(); }

}  // namespace vantrel::fw::updater

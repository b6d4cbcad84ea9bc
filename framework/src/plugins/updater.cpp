#include "plugins/updater.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "files.hpp"
#include "http.hpp"
#include "json_text.hpp"
#include "semver.hpp"
#include "url.hpp"

namespace vantrel::fw::updater {

namespace {

using Bytes = std::vector<unsigned char>;

UpdaterError fail(UpdaterError::Kind kind, std::string text) { return {kind, std::move(text)}; }

UpdaterError bad_signature(std::string text) { return fail(UpdaterError::Kind::BadSignature, std::move(text)); }

std::optional<Bytes> base64_decode(std::string_view text) {
    Bytes out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

constexpr std::size_t kKeyIdSize = 8;

struct PublicKey {
    unsigned char key_id[kKeyIdSize];
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

// A minisign public-key file: an untrusted comment, then base64 of "Ed" || key id || key.
std::expected<PublicKey, UpdaterError> parse_public_key(std::string_view encoded) {
    auto file = base64_decode(encoded);
    if (!file) return std::unexpected(bad_signature("the update public key is not valid base64"));
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() < 2) return std::unexpected(bad_signature("the update public key is not a minisign key"));
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
        (*raw)[1] != 'd')
        return std::unexpected(bad_signature("the update public key is not a minisign Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id, raw->data() + 2, kKeyIdSize);
    std::memcpy(key.key, raw->data() + 2 + kKeyIdSize, crypto_sign_PUBLICKEYBYTES);
    return key;
}

struct Signature {
    bool prehashed;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file itself
    unsigned char key_id[kKeyIdSize];
    unsigned char signature[crypto_sign_BYTES];
    std::string trusted_comment;
    unsigned char global_signature[crypto_sign_BYTES];
};

// A .minisig file: untrusted comment, base64 of algorithm || key id || signature, the trusted
// comment, base64 of the global signature over signature || trusted comment.
std::expected<Signature, UpdaterError> parse_signature(std::string_view encoded) {
    auto file = base64_decode(encoded);
    if (!file) return std::unexpected(bad_signature("the package signature is not valid base64"));
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(bad_signature("the package signature is incomplete"));
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_BYTES)
        return std::unexpected(bad_signature("the package signature is incomplete"));
    Signature signature;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        signature.prehashed = true;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        signature.prehashed = false;
    } else {
        return std::unexpected(bad_signature("the package signature uses an unknown algorithm"));
    }
    std::memcpy(signature.key_id, raw->data() + 2, kKeyIdSize);
    std::memcpy(signature.signature, raw->data() + 2 + kKeyIdSize, crypto_sign_BYTES);
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(bad_signature("the package signature is incomplete"));
    std::memcpy(signature.global_signature, global->data(), crypto_sign_BYTES);
    return signature;
}

std::expected<Bytes, UpdaterError> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    Bytes contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return std::unexpected(fail(UpdaterError::Kind::Io, "cannot read the downloaded package"));
    return contents;
}

std::expected<Bytes, UpdaterError> blake2b_of_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fail(UpdaterError::Kind::Io, "cannot read the downloaded package"));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    if (!in.eof()) return std::unexpected(fail(UpdaterError::Kind::Io, "cannot read the downloaded package"));
    Bytes digest(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

// Checks `file` against a minisign signature made by `pubkey`'s key; `signature_text` and
// `pubkey` are base64 of the .minisig and public-key files.
std::expected<void, UpdaterError> verify_file(const std::filesystem::path& file, std::string_view signature_text,
                                              std::string_view pubkey) {
    if (sodium_init() < 0) return std::unexpected(bad_signature("the signature library cannot start"));
    auto key = parse_public_key(pubkey);
    if (!key) return std::unexpected(key.error());
    auto signature = parse_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    if (std::memcmp(key->key_id, signature->key_id, kKeyIdSize) != 0)
        return std::unexpected(bad_signature("the package was signed with a different key"));

    auto message = signature->prehashed ? blake2b_of_file(file) : read_file(file);
    if (!message) return std::unexpected(message.error());
    if (crypto_sign_verify_detached(signature->signature, message->data(), message->size(), key->key) != 0)
        return std::unexpected(bad_signature("the package signature does not match the package"));

    Bytes global(signature->signature, signature->signature + crypto_sign_BYTES);
    global.insert(global.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
    if (crypto_sign_verify_detached(signature->global_signature, global.data(), global.size(), key->key) != 0)
        return std::unexpected(bad_signature("the trusted comment of the package signature does not verify"));
    return {};
}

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
    return fail(UpdaterError::Kind::Network, error.text);
}

// Starts a GET of `address` that `watchdog` may stop. An answer outside 2xx is refused with a
// text naming `what` answered: "the update server", "the package download".
std::expected<http::Transfer, UpdaterError> get(const std::string& address, const std::optional<std::string>& ca_file,
                                                const Watchdog& watchdog, std::string_view what) {
    http::ClientSettings client{"vantrel-updater", ca_file};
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

std::optional<std::uint64_t> content_length(const http::Transfer& transfer) {
    auto value = transfer.header("content-length");
    if (!value) return std::nullopt;
    try {
        return std::stoull(std::string(*value));
    } catch (...) {
        return std::nullopt;
    }
}

// The temporary package file; removed unless it was renamed over the program.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& program) {
        auto pattern = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = mkstemp(name.data());
        if (fd_ >= 0) path_ = name.data();
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

UpdaterError io_error(std::string what) {
    return fail(UpdaterError::Kind::Io, what + ": " + std::strerror(errno));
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
    auto body = transfer->read_all(watchdog.token());
    if (!body) return std::unexpected(network_error(body.error(), watchdog));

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
    struct stat program_status {};
    if (::stat(program.c_str(), &program_status) != 0) return std::unexpected(io_error("cannot read the program file"));

    TempFile temp(program);
    if (temp.fd() < 0) return std::unexpected(io_error("cannot create the package file beside the program"));

    {
        Watchdog watchdog(update.timeout);
        auto transfer = get(update.download_url, update.ca_file, watchdog, "the package download");
        if (!transfer) return std::unexpected(transfer.error());
        auto total = content_length(*transfer);
        for (;;) {
            watchdog.progress();
            auto chunk = transfer->next_chunk(watchdog.token());
            if (!chunk) return std::unexpected(network_error(chunk.error(), watchdog));
            if (!*chunk) break;
            if (!write_all(temp.fd(), **chunk)) return std::unexpected(io_error("cannot write the package file"));
            on_chunk((*chunk)->size(), total);
        }
    }
    on_downloaded();

    if (::fsync(temp.fd()) != 0) return std::unexpected(io_error("cannot write the package file"));
    if (auto verified = verify_file(temp.path(), update.signature, update.pubkey); !verified)
        return std::unexpected(verified.error());
    if (::fchmod(temp.fd(), program_status.st_mode & 07777) != 0)
        return std::unexpected(io_error("cannot set the package file's permissions"));
    if (::rename(temp.path().c_str(), program.c_str()) != 0)
        return std::unexpected(io_error("cannot replace the program file"));
    temp.release();
    sync_folder(program.parent_path());  // the rename itself must survive a crash too
    return {};
}

}  // namespace vantrel::fw::updater

/*
 * Verifies a downloaded update package against a minisign signature using libsodium. The
 * constructor parses the public key and the .minisig once and keeps either the parsed fields or
 * the error, which verify reports later. For a prehashed signature ("ED"), a BLAKE2b hash is
 * started and update feeds it with each chunk as it is written. For a plain signature ("Ed"),
 * verify instead maps the finished file and checks the bytes directly. Both paths then check the
 * global signature over the signature and trusted comment. Calls go: construct, update for every
 * chunk, then one verify.
 */
#include "plugins/update_signature.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>
#include <vector>

#include "vantrel/fw/os_error.hpp"

namespace vantrel::fw::updater {

namespace {

using Bytes = std::vector<unsigned char>;

UpdaterError bad_signature(std::string text) { return {UpdaterError::Kind::BadSignature, std::move(text)}; }

// Decoded base64 is never longer than its text, so text.size() bounds the output. Space, CR, LF
// and tab are skipped. With no end pointer, any input left unparsed makes the call fail.
std::optional<Bytes> base64_decode(std::string_view text) {
    Bytes out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// Lines split on LF with a trailing CR dropped, and a final newline adds no empty line. For
// example, "a\r\nb\n" gives ["a", "b"].
std::vector<std::string> lines_of(const Bytes& file) {
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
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
    // Both inputs are encoded twice: the whole file arrives as base64, and its second line is
    // again base64 of the raw fields.
    auto file = base64_decode(encoded);
    if (!file) return std::unexpected(bad_signature("the update public key is not valid base64"));
    auto lines = lines_of(*file);
    if (lines.size() < 2) return std::unexpected(bad_signature("the update public key is not a minisign key"));
    auto raw = base64_decode(lines[1]);
    // The first line is the untrusted comment and is ignored. The raw key must be exactly 2 + 8 +
    // 32 = 42 bytes, starting with "Ed".
    if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
        (*raw)[1] != 'd')
        return std::unexpected(bad_signature("the update public key is not a minisign Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id, raw->data() + 2, kKeyIdSize);
    std::memcpy(key.key, raw->data() + 2 + kKeyIdSize, crypto_sign_PUBLICKEYBYTES);
    return key;
}

// A .minisig file: untrusted comment, base64 of algorithm || key id || signature, the trusted
// comment, base64 of the global signature over signature || trusted comment. It must be made by
// `key`.
std::expected<PackageSignature::Parsed, UpdaterError> parse_signature(std::string_view encoded,
                                                                      const PublicKey& key) {
    auto file = base64_decode(encoded);
    if (!file) return std::unexpected(bad_signature("the package signature is not valid base64"));
    auto lines = lines_of(*file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    // The third line must start with the trusted-comment prefix, and the fourth holds the global
    // signature.
    if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(bad_signature("the package signature is incomplete"));
    auto raw = base64_decode(lines[1]);
    // The raw signature must be 2 + 8 + 64 = 74 bytes.
    if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_BYTES)
        return std::unexpected(bad_signature("the package signature is incomplete"));
    PackageSignature::Parsed parsed;
    // "ED" marks a signature over the BLAKE2b-512 digest of the file; "Ed" marks a signature over
    // the file's bytes themselves.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        parsed.prehashed = true;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        parsed.prehashed = false;
    } else {
        return std::unexpected(bad_signature("the package signature uses an unknown algorithm"));
    }
    // The key ids are compared before any cryptographic check so that a package signed with
    // another key gets its own error text.
    if (std::memcmp(key.key_id, raw->data() + 2, kKeyIdSize) != 0)
        return std::unexpected(bad_signature("the package was signed with a different key"));
    std::memcpy(parsed.key, key.key, crypto_sign_PUBLICKEYBYTES);
    std::memcpy(parsed.signature, raw->data() + 2 + kKeyIdSize, crypto_sign_BYTES);
    // The prefix is stripped; the remaining bytes are exactly what the global signature covers in
    // verify.
    parsed.trusted_comment = lines[2].substr(trusted_prefix.size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(bad_signature("the package signature is incomplete"));
    std::memcpy(parsed.global_signature, global->data(), crypto_sign_BYTES);
    return parsed;
}

std::expected<PackageSignature::Parsed, UpdaterError> parse(std::string_view signature, std::string_view pubkey) {
    // sodium_init returns 0 or 1 when the library is ready and -1 only on failure, so calling it
    // for every signature is allowed.
    if (sodium_init() < 0) return std::unexpected(bad_signature("the signature library cannot start"));
    auto key = parse_public_key(pubkey);
    if (!key) return std::unexpected(key.error());
    return parse_signature(signature, *key);
}

// The `size` bytes of `fd`, mapped read-only for as long as it lives: the kernel pages the file
// in and out as the check reads it, so a large package costs no heap.
class FileMap {
public:
    FileMap(int fd, std::uint64_t size) : size_(size) {
        // An empty file maps nothing, because mmap rejects zero length; ok() still reports
        // success, and data() stays null.
        if (size_ == 0) return;
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        if (data != MAP_FAILED) {
            data_ = static_cast<const unsigned char*>(data);
            ::madvise(data, size_, MADV_SEQUENTIAL);
        }
    }
    ~FileMap() {
        if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;

    bool ok() const { return size_ == 0 || data_ != nullptr; }
    const unsigned char* data() const { return data_; }

private:
    std::uint64_t size_;
    const unsigned char* data_ = nullptr;
};

}  // namespace

PackageSignature::PackageSignature(std::string_view signature, std::string_view pubkey)
    : parsed_(parse(signature, pubkey)) {
    // The hash is unkeyed with a 64-byte output to match "ED" signatures, and it is started only
    // when update will feed it.
    if (parsed_ && parsed_->prehashed) crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageSignature::update(std::string_view bytes) {
    // After a parse failure, update does nothing, and verify returns the stored error.
    if (!parsed_ || !parsed_->prehashed) return;
    crypto_generichash_update(&hash_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::expected<void, UpdaterError> PackageSignature::verify(int fd, std::uint64_t size) {
    if (!parsed_) return std::unexpected(parsed_.error());
    const Parsed& parsed = *parsed_;
    bool valid = false;
    if (parsed.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // Finalising ends the hash state, so verify is called once, after the last update.
        crypto_generichash_final(&hash_, digest, sizeof digest);
        valid = crypto_sign_verify_detached(parsed.signature, digest, sizeof digest, parsed.key) == 0;
    } else {
        // Only the first `size` bytes of the file are mapped, which is the count the caller wrote.
        FileMap package(fd, size);
        if (!package.ok())
            return std::unexpected(UpdaterError{UpdaterError::Kind::Io, std::string("cannot read the package file: ") +
                                                                            os_error_message(errno)});
        valid = crypto_sign_verify_detached(parsed.signature, package.data(), size, parsed.key) == 0;
    }
    if (!valid) return std::unexpected(bad_signature("the package signature does not match the package"));

    // The signer's global signature covers the 64 signature bytes followed by the trusted comment,
    // so the message is rebuilt in that order; this binds the comment to this signature.
    Bytes global(parsed.signature, parsed.signature + crypto_sign_BYTES);
    global.insert(global.end(), parsed.trusted_comment.begin(), parsed.trusted_comment.end());
    if (crypto_sign_verify_detached(parsed.global_signature, global.data(), global.size(), parsed.key) != 0)
        return std::unexpected(bad_signature("the trusted comment of the package signature does not verify"));
    return {};
}

}  // namespace vantrel::fw::updater

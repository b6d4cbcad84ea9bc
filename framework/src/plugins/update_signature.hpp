#pragma once
// The minisign check of an update package that arrives in pieces. A prehashed signature ("ED")
// signs the BLAKE2b-512 hash of the package, which is computed from the bytes as they are
// written; the legacy algorithm ("Ed", pure Ed25519) signs the package itself and is checked
// against a read-only map of the written file, never against a copy on the heap.

#include <sodium.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "plugins/updater.hpp"

namespace vantrel::fw::updater {

class PackageSignature {
public:
    // `signature` and `pubkey` are base64 of the .minisig and public-key files. A malformed or
    // foreign one is reported by verify(), after the download, like a signature that does not
    // match.
    PackageSignature(std::string_view signature, std::string_view pubkey);

    // The next bytes of the package, in order.
    void update(std::string_view bytes);

    // Checks the signature against the package as hashed by update(); the legacy algorithm
    // reads the `size` bytes of the open file `fd` instead (the same file, never reopened).
    std::expected<void, UpdaterError> verify(int fd, std::uint64_t size);

    struct Parsed {
        bool prehashed;  // "ED": over BLAKE2b-512 of the package; "Ed": over the package itself
        unsigned char key[crypto_sign_PUBLICKEYBYTES];
        unsigned char signature[crypto_sign_BYTES];
        std::string trusted_comment;
        unsigned char global_signature[crypto_sign_BYTES];
    };

private:
    std::expected<Parsed, UpdaterError> parsed_;
    crypto_generichash_state hash_;
};

}  // namespace vantrel::fw::updater

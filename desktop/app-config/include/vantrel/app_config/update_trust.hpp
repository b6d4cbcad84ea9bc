#pragma once
// What the program trusts for its updates, fixed when it is built. The values live in a
// generated source (cmake/update_trust.cpp.in): the release program gets the build's
// VANTREL_UPDATE_PUBKEY and VANTREL_TEST_CA_FILE, and the end-to-end tests link a copy of the
// program against a source made from a test key and a test CA instead.

#include <string_view>

namespace vantrel::update_trust {

// Base64 of the minisign public-key file whose key signs the releases; empty turns updates off.
std::string_view public_key();

// A CA bundle trusted instead of the system's for update traffic; empty in releases.
std::string_view test_ca_file();

}  // namespace vantrel::update_trust

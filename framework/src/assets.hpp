#pragma once
// Framework-internal: serves the embedded page files under LOCAL_ASSET_SCHEME://localhost/.
// Only framework sources include this header (it pulls in WebKit).

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "vantrel/fw/context.hpp"

namespace vantrel::fw {

// The attribute value the inline style block of an embedded page carries in place of its nonce:
// <style nonce="{{VANTREL_STYLE_NONCE}}">. Each response fills in a fresh random nonce.
inline constexpr std::string_view style_nonce_placeholder = "{{VANTREL_STYLE_NONCE}}";

// [main] Serves the files of `table` (which must outlive `context`) on `context`. Every response
// carries `csp` (none when empty) with the page's admitted script hashes added to its script-src
// directive. The scheme is registered as secure and CORS-enabled.
void register_asset_scheme(WebKitWebContext* context, const EmbeddedAssetTable& table, std::string csp);

}  // namespace vantrel::fw

#pragma once
// The compiled-in application context: identity, the main window's definition, the content
// security policy, the updater's settings, the embedded pages, the product icon, the
// framework's page-side scripts and the command permission tables. Nothing of it is read from
// a file; the framework takes the record whole.

#include "vantrel/fw/context.hpp"

namespace vantrel::app_config {

// Builds the record around the embedded page files. Every value is a compiled-in constant; a
// constant that does not parse is a broken build and ends the process.
fw::AppContext build_app_context(fw::EmbeddedAssetTable assets);

}  // namespace vantrel::app_config

#pragma once
// The one reader for JSON text that comes from outside the program: service answers, chat event
// data, release manifests, command arguments and files on disk. The parser itself does not
// recurse, but writing, copying and comparing a value do, so nesting is limited at read time.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::json_text {

// Arrays and objects nested deeper than this are refused. Real answers stay below ten levels;
// at this depth the recursive walks of a value use a few tens of KiB of stack, far below the
// smallest thread stack of the program.
inline constexpr int kMaxDepth = 512;

// Parses one JSON value. A refusal is the parser's message, or a fixed text for nesting beyond
// kMaxDepth. `callback` sees every parse event as with nlohmann::json::parse.
std::expected<nlohmann::json, std::string> read(std::string_view text,
                                                nlohmann::json::parser_callback_t callback = nullptr);

}  // namespace vantrel::json_text

// Runs the URL parser against shared conformance data files and reports every case that
// disagrees. Two formats are understood, one case per array element (strings are comments):
//  - URL cases: {"input", "base" (null or text), then either "failure": true or the
//    expected href, protocol, username, password, host, hostname, port, pathname,
//    search, hash and, when given, origin};
//  - domain cases: {"input", "output" (null = must fail)}, checked by parsing
//    "https://" + input + "/x" and comparing the host.
// Usage: url_conformance FILE...   The last line is "N passed, N failed"; the exit status
// is 0 only when every failure is on the known-failure list below.

#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/core/url.hpp"

namespace {

using nlohmann::json;
using vantrel::url::Url;

enum class Kind { UrlCase, DomainCase };

// Cases that need a newer Unicode than the installed ICU: the IDNA mapping table of
// Unicode 15.1 maps these code points (or, for U+1E9E, maps it differently), where older
// tables refuse them. They count as known failures only while ICU's Unicode is older.
struct KnownFailure {
    Kind kind;
    std::string_view input;
    std::string_view change;  // what Unicode 15.1 changed
};

constexpr UVersionInfo kNeededUnicode = {15, 1, 0, 0};

const KnownFailure kNeedNewerUnicode[] = {
    {Kind::DomainCase, "\u04c0.com", "U+04C0 maps to U+04CF"},
    {Kind::DomainCase, "\U0002f868.com", "U+2F868 maps to U+36FC"},
    {Kind::DomainCase, "\u2183.com", "U+2183 maps to U+2184"},
    {Kind::DomainCase, "look\u180eout.net", "U+180E is ignored"},
    {Kind::DomainCase, "look\u206bout.net", "U+206B is ignored"},
    {Kind::DomainCase, "\u1e9e.com", "U+1E9E maps to U+00DF, no longer to \"ss\""},
    {Kind::DomainCase, "\u1e9e.foo.com", "U+1E9E maps to U+00DF, no longer to \"ss\""},
};

std::string version_text(const UVersionInfo version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]);
}

// The reason a case is known to fail here, or nothing.
std::optional<std::string> known_failure_reason(Kind kind, std::string_view input) {
    UVersionInfo installed;
    u_getUnicodeVersion(installed);
    if (!std::lexicographical_compare(installed, installed + U_MAX_VERSION_LENGTH, kNeededUnicode,
                                      kNeededUnicode + U_MAX_VERSION_LENGTH))
        return std::nullopt;
    for (const auto& known : kNeedNewerUnicode)
        if (known.kind == kind && known.input == input)
            return "needs Unicode " + version_text(kNeededUnicode) + " (" + std::string(known.change) +
                   "); the installed ICU has Unicode " + version_text(installed);
    return std::nullopt;
}

// The URL API's getters, from which the expectations in the data are written.
std::string host_with_port(const Url& u) {
    if (!u.host()) return "";
    return u.port() ? *u.host() + ":" + std::to_string(*u.port()) : *u.host();
}
std::string prefixed(char prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? prefix + *part : "";
}

struct Mismatch {
    std::string field;
    std::string got;
    std::string expected;
};

void compare(std::vector<Mismatch>& out, std::string field, const std::string& got, const json& expected) {
    if (!expected.is_string()) return;
    if (got != expected.get<std::string>())
        out.push_back({std::move(field), got, expected.get<std::string>()});
}

std::vector<Mismatch> check_url_case(const json& c) {
    std::vector<Mismatch> mismatches;
    const std::string input = c.at("input").get<std::string>();
    std::optional<Url> base;
    bool base_failed = false;
    if (c.contains("base") && c.at("base").is_string()) {
        auto parsed_base = vantrel::url::parse(c.at("base").get<std::string>());
        if (parsed_base)
            base = std::move(*parsed_base);
        else
            base_failed = true;
    }
    // An unparsable base makes the case fail as a whole, as it does for the URL API.
    const auto parsed = base_failed ? std::expected<Url, std::string>(std::unexpected("invalid base"))
                                    : vantrel::url::parse(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
        if (parsed) mismatches.push_back({"failure", parsed->serialize(), "failure"});
        return mismatches;
    }
    if (!parsed) {
        mismatches.push_back({"href", "failure: " + parsed.error(), c.value("href", "")});
        return mismatches;
    }
    const Url& u = *parsed;
    compare(mismatches, "href", u.serialize(), c.value("href", json()));
    compare(mismatches, "protocol", u.scheme() + ":", c.value("protocol", json()));
    compare(mismatches, "username", u.username(), c.value("username", json()));
    compare(mismatches, "password", u.password(), c.value("password", json()));
    compare(mismatches, "host", host_with_port(u), c.value("host", json()));
    compare(mismatches, "hostname", u.host().value_or(""), c.value("hostname", json()));
    compare(mismatches, "port", u.port() ? std::to_string(*u.port()) : "", c.value("port", json()));
    compare(mismatches, "pathname", u.path(), c.value("pathname", json()));
    compare(mismatches, "search", prefixed('?', u.query()), c.value("search", json()));
    compare(mismatches, "hash", prefixed('#', u.fragment()), c.value("hash", json()));
    compare(mismatches, "origin", u.origin(), c.value("origin", json()));
    return mismatches;
}

std::vector<Mismatch> check_domain_case(const json& c) {
    std::vector<Mismatch> mismatches;
    const std::string input = c.at("input").get<std::string>();
    const auto parsed = vantrel::url::parse("https://" + input + "/x");
    const json& output = c.at("output");
    if (output.is_null()) {
        if (parsed) mismatches.push_back({"failure", parsed->serialize(), "failure"});
        return mismatches;
    }
    if (!parsed) {
        mismatches.push_back({"host", "failure: " + parsed.error(), output.get<std::string>()});
        return mismatches;
    }
    compare(mismatches, "host", host_with_port(*parsed), output);
    compare(mismatches, "hostname", parsed->host().value_or(""), output);
    compare(mismatches, "pathname", parsed->path(), "/x");
    compare(mismatches, "href", parsed->serialize(), "https://" + output.get<std::string>() + "/x");
    return mismatches;
}

std::string quoted(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Tally {
    int passed = 0;
    int failed = 0;
    int known = 0;
    int unexpected = 0;
    int stale = 0;  // known failures that pass now
};

bool is_text_or_null(const json& c, const char* key) {
    return !c.contains(key) || c.at(key).is_string() || c.at(key).is_null();
}

bool is_well_formed(const json& c) {
    return c.at("input").is_string() && is_text_or_null(c, "base") && is_text_or_null(c, "output") &&
           (!c.contains("failure") || c.at("failure").is_boolean());
}

void run_case(const json& c, Tally& tally) {
    if (!is_well_formed(c)) {
        ++tally.failed;
        ++tally.unexpected;
        std::cout << "MALFORMED CASE " << c.dump() << "\n";
        return;
    }
    const Kind kind = c.contains("output") ? Kind::DomainCase : Kind::UrlCase;
    const std::string input = c.at("input").get<std::string>();
    const auto mismatches = kind == Kind::DomainCase ? check_domain_case(c) : check_url_case(c);
    const auto known = known_failure_reason(kind, input);
    if (mismatches.empty()) {
        ++tally.passed;
        if (known) {
            ++tally.stale;
            std::cout << "PASSES NOW (remove from the known-failure list): " << quoted(input) << "\n";
        }
        return;
    }
    ++tally.failed;
    std::cout << (known ? "KNOWN FAIL " : "FAIL ") << quoted(input);
    if (c.contains("base") && c.at("base").is_string())
        std::cout << " base " << quoted(c.at("base").get<std::string>());
    for (const auto& m : mismatches)
        std::cout << "\n    " << m.field << ": got " << quoted(m.got) << ", expected " << quoted(m.expected);
    if (known) std::cout << "\n    reason: " << *known;
    std::cout << "\n";
    ++(known ? tally.known : tally.unexpected);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: url_conformance FILE...\n";
        return 2;
    }
    Tally tally;
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i]);
        if (!file) {
            std::cerr << "cannot open " << argv[i] << "\n";
            return 2;
        }
        const json cases = json::parse(file, nullptr, false);
        if (cases.is_discarded() || !cases.is_array()) {
            std::cerr << argv[i] << ": not a JSON array of cases\n";
            return 2;
        }
        for (const json& c : cases)
            if (c.is_object() && c.contains("input")) run_case(c, tally);
    }
    if (tally.known > 0) std::cout << tally.known << " of the failures are known (reasons above)\n";
    std::cout << tally.passed << " passed, " << tally.failed << " failed\n";
    return tally.unexpected == 0 && tally.stale == 0 ? 0 : 1;
}

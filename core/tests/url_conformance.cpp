// Runs the URL parser against shared conformance data files and reports every case that
// disagrees. Two formats are understood, one case per array element (strings are comments):
//  - URL cases: {"input", "base" (null or text), then either "failure": true or the
//    expected href, protocol, username, password, host, hostname, port, pathname,
//    search, hash and, when given, origin};
//  - domain cases: {"input", "output" (null = must fail)}, checked by parsing
//    "https://" + input + "/x" and comparing the host.
// Usage: url_conformance FILE...   The last line is "N passed, N failed"; the exit status
// is 0 only when every failure is on the known-failure list below.

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url.hpp"

namespace {

using nlohmann::json;
using vantrel::url::Url;

enum class Kind { UrlCase, DomainCase };

struct KnownFailure {
    Kind kind;
    std::string_view input;
    std::string_view reason;
};

// Cases we knowingly get wrong. Every one comes from the IDNA library (libidn2 2.3): it
// always applies CheckHyphens and the DNS length limits to the labels it processes, it
// refuses code points that UTS #46 accepts but IDNA2008 leaves out (symbols and
// punctuation), and its mapping table predates Unicode 15.1. ASCII labels never reach it,
// so only internationalised names are affected.
constexpr std::string_view kHyphens = "libidn2 applies CheckHyphens and refuses the symbol U+2020";
constexpr std::string_view kIdna2008 = "libidn2 refuses symbols that UTS #46 allows but IDNA2008 does not";
constexpr std::string_view kOldTable = "libidn2's UTS #46 mapping table predates Unicode 15.1";

const KnownFailure kKnownFailures[] = {
    {Kind::UrlCase, "https://%e2%98%83", kIdna2008},
    {Kind::UrlCase, "ftp://%e2%98%83", kIdna2008},
    {Kind::DomainCase, "a\u2020--", kHyphens},
    {Kind::DomainCase, "-\u2020", kHyphens},
    {Kind::DomainCase, "x01234567890123456789012345678901234567890123456789012345678901\u2020",
     "libidn2 refuses the symbol and applies the 63-byte label limit"},
    {Kind::DomainCase, "www.lookout\u2027net", kIdna2008},
    {Kind::DomainCase, "\u2665.net", kIdna2008},
    {Kind::DomainCase, "\u04c0.com", kOldTable},
    {Kind::DomainCase, "\U0002f868.com", kOldTable},
    {Kind::DomainCase, "\u2183.com", kOldTable},
    {Kind::DomainCase, "look\u180eout.net", kOldTable},
    {Kind::DomainCase, "look\u206bout.net", kOldTable},
    {Kind::DomainCase, "\u1e9e.com", kOldTable},
    {Kind::DomainCase, "\u1e9e.foo.com", kOldTable},
};

const KnownFailure* find_known_failure(Kind kind, std::string_view input) {
    for (const auto& known : kKnownFailures)
        if (known.kind == kind && known.input == input) return &known;
    return nullptr;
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
    const KnownFailure* known = find_known_failure(kind, input);
    if (mismatches.empty()) {
        ++tally.passed;
        if (known != nullptr) {
            ++tally.stale;
            std::cout << "PASSES NOW (remove from the known-failure list): " << quoted(input) << "\n";
        }
        return;
    }
    ++tally.failed;
    std::cout << (known != nullptr ? "KNOWN FAIL " : "FAIL ") << quoted(input);
    if (c.contains("base") && c.at("base").is_string())
        std::cout << " base " << quoted(c.at("base").get<std::string>());
    for (const auto& m : mismatches)
        std::cout << "\n    " << m.field << ": got " << quoted(m.got) << ", expected " << quoted(m.expected);
    if (known != nullptr) std::cout << "\n    reason: " << known->reason;
    std::cout << "\n";
    ++(known != nullptr ? tally.known : tally.unexpected);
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

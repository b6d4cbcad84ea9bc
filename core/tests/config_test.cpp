/*
 * Tests the config rules that turn typed or stored text into server addresses, update addresses,
 * entry paths, startup modes and version numbers. The two helpers fold each std::expected result
 * into one string, either the accepted value or the refusal's display text, so every table row
 * compares a single expected string. Each table of Case rows is looped, and the input is streamed
 * into the failure message so a failing row names itself.
 */
#include "vantrel/core/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace config = vantrel::config;

namespace {

// One table row; string_view lets a row hold bytes that a plain literal would cut short, such as
// an embedded NUL.
struct Case {
    std::string_view input;
    std::string_view expected;
};

// The normalised address, or the display text of the refusal.
std::string server(std::string_view text) {
    auto r = config::normalize_server_url(text);
    // A refusal and an address share one string here, so refusal rows must expect the full display
    // text, prefix included.
    return r ? *r : config::display(r.error());
}

std::string update(std::string_view text) {
    auto r = config::validate_update_url(text);
    return r ? *r : config::display(r.error());
}

TEST(ServerUrl, Normalises) {
    const Case cases[] = {
        {"  https://10.0.0.5:443/api/v1/  ", "https://10.0.0.5"},
        {"HTTPS://EXAMPLE.COM/Base", "https://example.com/Base"},
        {"http://a.example:80/", "http://a.example"},
        {"http://10.0.0.5:8000/api", "http://10.0.0.5:8000"},
        {"https://10.0.0.5/base/api/v1", "https://10.0.0.5/base"},
        // One suffix only, byte-exact, and the slash in front of it stays.
        {"https://10.0.0.5/api/v1/api/v1", "https://10.0.0.5/api/v1"},
        {"https://10.0.0.5/api/api/", "https://10.0.0.5/api"},
        {"https://10.0.0.5/API/V1", "https://10.0.0.5/API/V1"},
        {"https://10.0.0.5/myapi", "https://10.0.0.5/myapi"},
        {"https://10.0.0.5/x//api", "https://10.0.0.5/x/"},
        // No "://": https is put in front, whatever the text looks like.
        {"10.0.0.5", "https://10.0.0.5"},
        {"localhost:1420", "https://localhost:1420"},
        {"http://localhost:1420/", "http://localhost:1420"},
        // Unicode white space around the address, on both ends.
        {"\u3000\u00A0https://a.example\u2029\t", "https://a.example"},
        // What the URL parser does to host and path shows through.
        {"http://[::1]:8080/api/", "http://[::1]:8080"},
        {"https://bücher.example/", "https://xn--bcher-kva.example"},
        {"https://☃.example", "https://xn--n3h.example"},
        {"https://a.example/x/./y/../api", "https://a.example/x"},
        {"https://a.example/a b", "https://a.example/a%20b"},
    };
    for (const auto& c : cases) EXPECT_EQ(server(c.input), c.expected) << c.input;
}

// After Unicode white space is trimmed, an empty text has its own message. The parser's own words
// ("empty host", "invalid port number") appear after the full-width colon.
TEST(ServerUrl, Refuses) {
    const Case cases[] = {
        {"", "服务器地址不能为空"},
        {"   ", "服务器地址不能为空"},
        {"\u3000\u00A0\n", "服务器地址不能为空"},
        {"10.0.0.5/next?u=https://10.0.0.6", "服务器地址无效：relative URL without a base"},
        {"ftp://10.0.0.5", "仅支持 http/https 协议"},
        {"file:///etc/hosts", "仅支持 http/https 协议"},
        {"https://user@10.0.0.5", "服务器地址无效：地址中不允许包含账号密码"},
        {"https://:secret@10.0.0.5", "服务器地址无效：地址中不允许包含账号密码"},
        {"https://10.0.0.5/?", "服务器地址无效：地址中不应包含查询参数或锚点"},
        {"https://10.0.0.5/#", "服务器地址无效：地址中不应包含查询参数或锚点"},
        {"https://10.0.0.5/api?x=1", "服务器地址无效：地址中不应包含查询参数或锚点"},
        {"https://", "服务器地址无效：empty host"},
        {"https://10.0.0.5:99999", "服务器地址无效：invalid port number"},
        // The first failing check wins.
        {"ftp://user:pw@10.0.0.5", "仅支持 http/https 协议"},
        {"https://user:pw@10.0.0.5/?q=1#f", "服务器地址无效：地址中不允许包含账号密码"},
    };
    for (const auto& c : cases) EXPECT_EQ(server(c.input), c.expected) << c.input;
}

TEST(UpdateUrl, ValidatesAndSerialises) {
    const Case cases[] = {
        {"https://10.0.0.5/latest.json?channel=beta", "https://10.0.0.5/latest.json?channel=beta"},
        {"HTTPS://10.0.0.5", "https://10.0.0.5/"},
        {" https://Updates.Example:443/x.json\u3000", "https://updates.example/x.json"},
        {"http://10.0.0.5/latest.json",
         "更新地址必须使用 https（更新包验签之外，还要保证清单传输安全）"},
        {"https://10.0.0.5/latest.json#x", "更新地址无效：地址中不应包含锚点"},
        {"https://10.0.0.5/latest.json#", "更新地址无效：地址中不应包含锚点"},
        {"10.0.0.5/latest.json", "更新地址无效：relative URL without a base"},
        {"", "更新地址无效：不能为空"},
        {" \u3000 ", "更新地址无效：不能为空"},
        {"https://", "更新地址无效：empty host"},
        {"https://u:p@10.0.0.5/x", "更新地址无效：地址中不允许包含账号密码"},
        // The first failing check wins.
        {"ftp://u@10.0.0.5/#x", "更新地址必须使用 https（更新包验签之外，还要保证清单传输安全）"},
        {"https://u@10.0.0.5/#x", "更新地址无效：地址中不允许包含账号密码"},
    };
    for (const auto& c : cases) EXPECT_EQ(update(c.input), c.expected) << c.input;
}

TEST(ErrorText, UsesFullWidthPunctuation) {
    using SK = config::ServerUrlError::Kind;
    using UK = config::UpdateUrlError::Kind;
    // The separator is U+FF1A, the full-width colon. With an empty detail, HttpsRequired shows
    // full-width brackets and no colon.
    EXPECT_EQ(config::display(config::ServerUrlError{SK::Invalid, "x"}), "服务器地址无效\uFF1Ax");
    EXPECT_EQ(config::display(config::UpdateUrlError{UK::Invalid, "x"}), "更新地址无效\uFF1Ax");
    EXPECT_EQ(config::display(config::UpdateUrlError{UK::HttpsRequired, {}}),
              "更新地址必须使用 https\uFF08更新包验签之外，还要保证清单传输安全\uFF09");
}

TEST(Trim, TrailingSlashes) {
    // Only '/' is trimmed, and only at the very end: "a/ " stays whole because a space follows the
    // slash, and "///" becomes empty.
    const Case cases[] = {{"///", ""}, {"/a//", "/a"}, {"a/ ", "a/ "}, {"", ""}, {"/a/b", "/a/b"}};
    for (const auto& c : cases) EXPECT_EQ(config::trim_trailing_slashes(c.input), c.expected);
}

TEST(PlainHttp, LooksOnlyAtTheBeginning) {
    EXPECT_TRUE(config::is_plain_http_url(" HTTP://x"));
    EXPECT_TRUE(config::is_plain_http_url("\u3000http://not a valid address"));
    EXPECT_FALSE(config::is_plain_http_url("https://x"));
    EXPECT_FALSE(config::is_plain_http_url("x"));
    EXPECT_FALSE(config::is_plain_http_url("http:/x"));
}

TEST(WebEntryPath, Normalises) {
    // An empty or blank path gives "/home", and a missing leading slash is added. "//x", query and
    // fragment pass through.
    const Case cases[] = {
        {"", "/home"}, {"  ", "/home"}, {"chat", "/chat"}, {"//x", "//x"},
        {" /Chat?a=1#b\u3000", "/Chat?a=1#b"},
    };
    for (const auto& c : cases) EXPECT_EQ(config::normalize_web_entry_path(c.input), c.expected);
}

TEST(StartupMode, Normalises) {
    // "shell" and "hub" map to hub, "chat" and "classic" to classic, and anything else, empty text
    // included, to web. Only ASCII letters are case-folded.
    const Case cases[] = {
        {" SHELL ", "hub"},
        {"hub", "hub"},
        {"Chat", "classic"},
        {"\u3000CLASSIC\u00A0", "classic"},
        {"web", "web"},
        {"hub2", "web"},
        {"", "web"},
        {"ＨＵＢ", "web"},  // full-width letters are not folded
    };
    for (const auto& c : cases) EXPECT_EQ(config::normalize_startup_mode(c.input), c.expected);
}

// Only lower-case "v" prefixes come off, repeatedly; "V1.1.0" is refused. The refused rows show
// that two parts, a lone "v", a space after it and a leading zero are all rejected.
TEST(VersionText, StripsLowerCaseVPrefixes) {
    const Case accepted[] = {
        {" v1.1.0 ", "1.1.0"},
        {"vv1.2.3", "1.2.3"},
        {"1.2.3", "1.2.3"},
        {"\u3000v2.0.0-beta.1+7", "2.0.0-beta.1+7"},
    };
    for (const auto& c : accepted) {
        auto v = config::parse_version_text(c.input);
        ASSERT_TRUE(v.has_value()) << c.input;
        EXPECT_EQ(v->to_string(), c.expected);
    }
    for (std::string_view bad : {"V1.1.0", "1.1", "", "v", "v 1.0.0", "v01.0.0"}) {
        EXPECT_FALSE(config::parse_version_text(bad).has_value()) << bad;
    }
}

// Odd texts a settings file or a page may hold: every rule gives an answer, none crashes.
TEST(Rules, AnswerOddInput) {
    // Cut-short UTF-8, stray bytes and an embedded NUL (kept by the explicit length 11). Results
    // are discarded, so the test only shows that no rule crashes or throws.
    const std::string_view odd[] = {
        "://", "https://[", "https://%", "http://\xFF", "\xE3\x80", "https://a.example/\x80",
        std::string_view("https://a\0b", 11), "v\xE3\x80\x80",
    };
    for (auto text : odd) {
        (void)config::normalize_server_url(text);
        (void)config::validate_update_url(text);
        (void)config::is_plain_http_url(text);
        (void)config::normalize_web_entry_path(text);
        (void)config::normalize_startup_mode(text);
        (void)config::parse_version_text(text);
    }
    const std::string long_path = "/" + std::string(100000, 'a');
    // A 100000-byte path still loses its "/api/" suffix, trailing slash included.
    EXPECT_EQ(server("https://a.example" + long_path + "/api/"), "https://a.example" + long_path);
}

}  // namespace

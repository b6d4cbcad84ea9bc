/*
 * Checks for and installs desktop updates through the framework's updater, and turns the results
 * into JSON for the page and into message dialogs. A check reads the effective update
 * configuration, fetches the manifest from the configured endpoint, and records any update found
 * in state.pending_update; a disabled check or one that finds nothing clears that record.
 * Installation reads the recorded update, reports started, progress, downloaded and installed
 * events, and clears the record only on success. The interactive path chains a check, a dialog and
 * an install task, and a forced update offers exit instead of postponing.
 */
#include "vantrel/desktop/updates.hpp"

#include <cstdlib>
#include <cstdio>
#include <utility>

#include "vantrel/core/config.hpp"
#include "vantrel/app_config/identity.hpp"
#include "or_null.hpp"
#include "vantrel/core/semver.hpp"
#include "vantrel/desktop/setup.hpp"
#include "vantrel/core/text.hpp"
#include "vantrel/desktop/update_config.hpp"
#include "vantrel/app_config/update_trust.hpp"
#include "vantrel/core/url.hpp"

namespace vantrel::desktop {

namespace {

// Passed as the request timeout in the CheckSettings of every check.
constexpr std::chrono::seconds kRequestTimeout{20};
// Counting scalar values rather than bytes keeps a multi-byte character from being split when the
// offered notes are cut.
constexpr std::size_t kOfferNotesLimit = 400;  // Unicode scalar values

// A missing plugin is a broken set-up, not an outcome.
fw::DialogPlugin& dialogs_of(fw::AppHandle app) {
    auto* dialogs = app.plugin<fw::DialogPlugin>();
    if (!dialogs) std::abort();
    return *dialogs;
}

// An empty configured path means no extra CA file, so the updater gets nullopt rather than an
// empty string.
std::optional<std::string> test_ca_file() {
    if (update_trust::test_ca_file().empty()) return std::nullopt;
    return std::string(update_trust::test_ca_file());
}

// Reads `count` decimal digits at `at`; nothing when any is missing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // The bounds test comes before any read, so a group running past the end yields nothing; e.g.
    // at 1, count 4 on a 3-byte text fails because 1 + 4 > 3.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Callers ask for at most 4 digits, so the value stays far inside int.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Used only for install failures, where the recorded update is kept for another attempt.
std::string pending_failure(const fw::updater::UpdaterError& error) {
    return "更新失败（未改动当前版本）：" + fw::updater::updater_error_text(error);
}

std::string truncate_scalars(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a UTF-8 continuation byte starts one scalar value.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // A new scalar starting once limit are already counted is cut off at its lead byte, so the
        // kept text ends on a whole character; e.g. limit 2 on "aéb" counts a and é, skips é's
        // second byte, and at b returns "aé…". Text of at most limit scalars comes back unchanged,
        // with no ellipsis.
        if (count == limit) return text.substr(0, i) + "…";
        ++count;
    }
    return text;
}

}  // namespace

// ordered_json keeps insertion order, so keys come out as written here; absent optionals become
// JSON null, and a missing info is an explicit null rather than an absent key.
nlohmann::ordered_json to_json(const UpdateCheckResult& result) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["status"] = result.status;
    object["reason"] = or_null<nlohmann::ordered_json>(result.reason);
    if (result.info) {
        nlohmann::ordered_json info = nlohmann::ordered_json::object();
        info["version"] = result.info->version;
        info["current_version"] = result.info->current_version;
        info["notes"] = or_null<nlohmann::ordered_json>(result.info->notes);
        info["pub_date"] = or_null<nlohmann::ordered_json>(result.info->pub_date);
        info["forced"] = result.info->forced;
        object["info"] = std::move(info);
    } else {
        object["info"] = nullptr;
    }
    return object;
}

// Returns nothing on any deviation from the form below; otherwise it prints the date, the hour
// without a leading zero, minutes and seconds, a dot with the fraction, and the offset with ":00"
// seconds appended.
std::optional<std::string> pub_date_display(std::string_view text) {
    // YYYY-MM-DD"T"hh:mm:ss[.fraction]("Z"|±hh:mm); "T" and "Z" in either case.
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // The six digit groups succeed only if the text has at least 19 characters, so the separator
    // checks after them never read out of range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // A second of 60 is accepted, admitting a leap second.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::string fraction;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') fraction += text[at++];
        // A dot with no digit after it is rejected.
        if (fraction.empty()) return std::nullopt;
    }
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) fraction = "0";
    char sign = '+';
    int offset_hours = 0, offset_minutes = 0;
    // "Z" counts only as the very last character, and it leaves the offset at +00:00.
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-') && at + 6 == text.size() &&
               text[at + 3] == ':') {
        auto h = digits(text, at + 1, 2), m = digits(text, at + 4, 2);
        if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
        offset_hours = *h;
        offset_minutes = *m;
        // "-00:00" prints as "+00:00:00"; only a nonzero negative offset keeps the minus sign.
        if (text[at] == '-' && (*h != 0 || *m != 0)) sign = '-';
    } else {
        return std::nullopt;
    }
    char date_time[64];
    // The hour uses %d, so 08 prints as 8, while the other fields keep two digits; the trailing
    // dot joins the fraction.
    std::snprintf(date_time, sizeof date_time, "%04d-%02d-%02d %d:%02d:%02d.", *year, *month, *day, *hour, *minute,
                  *second);
    char offset[48];
    std::snprintf(offset, sizeof offset, " %c%02d:%02d:00", sign, offset_hours, offset_minutes);
    return date_time + fraction + offset;
}

// Any missing, non-string or unparsable value means not forced; otherwise the update is forced
// only when the current version is strictly lower, e.g. current 1.9.3 against minimum 2.0.0 is
// forced, and an equal version is not.
bool is_forced(const nlohmann::json& manifest, std::string_view current_version) {
    if (!manifest.is_object()) return false;
    auto minimum_text = manifest.find("min_supported_version");
    if (minimum_text == manifest.end() || !minimum_text->is_string()) return false;
    auto minimum = config::parse_version_text(minimum_text->get<std::string>());
    auto current = config::parse_version_text(current_version);
    return minimum && current && *current < *minimum;
}

// A malformed pub date becomes nullopt instead of failing the check.
UpdateInfo update_info(const fw::updater::Update& update) {
    return {update.version, update.current_version, update.notes,
            update.pub_date_rfc3339 ? pub_date_display(*update.pub_date_rfc3339) : std::nullopt,
            is_forced(update.raw_manifest, update.current_version)};
}

// An unparsable endpoint is answered at once through done, with no request and no change to the
// recorded update.
void check_endpoint(AppState& state, const std::string& endpoint, std::string_view pubkey,
                    std::optional<std::string> ca_file, CheckDone done) {
    auto parsed = url::parse(endpoint);
    if (!parsed) return done(std::unexpected(parsed.error()));

    // The serialized URL, the public key trimmed of white space, this build's version, the timeout
    // and the optional CA file make up the request.
    fw::updater::CheckSettings settings{parsed->serialize(), std::string(text::trim_white_space(pubkey)),
                                        std::string(app_config::kVersion), kRequestTimeout, std::move(ca_file)};
    // No lock is held while the manifest is fetched.
    fw::updater::check(settings, [&state, done = std::move(done)](auto found) mutable {
        // A failed fetch leaves any update recorded earlier as it was.
        if (!found) return done(std::unexpected("检查更新失败：" + fw::updater::updater_error_text(found.error())));
        if (!*found) {
            // Clearing here keeps a later install from picking up an update that the server no
            // longer offers.
            state.pending_update.store(nullptr);
            return done(UpdateCheckResult{"none", std::nullopt, std::nullopt});
        }
        auto update = std::make_shared<const fw::updater::Update>(std::move(**found));
        // The info is taken before the update is moved into the state.
        auto info = update_info(*update);
        state.pending_update.store(std::move(update));
        done(UpdateCheckResult{"available", std::nullopt, std::move(info)});
    });
}

void check_for_update(fw::AppHandle, AppState& state, CheckDone done) {
    auto config = effective_update_config(state);
    // auto_update is only on with both an endpoint and a public key: this covers either missing.
    if (!config.auto_update) {
        // A disabled check also clears the record, so install then answers that nothing is
        // pending.
        state.pending_update.store(nullptr);
        return done(UpdateCheckResult{"disabled", config.reason, std::nullopt});
    }
    check_endpoint(state, *config.endpoint, update_trust::public_key(), test_ca_file(), std::move(done));
}

// The page's entry: a failure goes back as unexpected text, and any outcome goes back as the
// to_json object.
void check_update(fw::AppHandle app, AppState& state, UpdateAnswer answer) {
    check_for_update(app, state, [answer = std::move(answer)](UpdateCheckOutcome outcome) mutable {
        if (!outcome) return answer(std::unexpected(std::move(outcome.error())));
        answer(to_json(*outcome));
    });
}

// total is null when the size is unknown; the started, downloaded and installed events always
// carry downloaded 0.
std::string to_json_text(const InstallProgressMessage& message) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["event"] = message.event;
    object["downloaded"] = message.downloaded;
    object["total"] = or_null<nlohmann::ordered_json>(message.total);
    return object.dump();
}

void install_pending_update(AppState& state, const std::filesystem::path& program,
                            std::function<void(const InstallProgressMessage&)> send, InstallDone done) {
    auto update = state.pending_update.read();  // a copy: the recorded update stays until success
    // Without a recorded update nothing is downloaded and no event is sent.
    if (!update) return done(std::unexpected(std::string(kNothingPendingText)));

    send({"started", 0, std::nullopt});
    // Shared so every copy of the progress callback adds to one running total; chunks of 100 and
    // 50 bytes report 100, then 150.
    auto downloaded = std::make_shared<std::uint64_t>(0);
    fw::updater::download_and_install(
        *update, program,
        [send, downloaded](std::size_t size, std::optional<std::uint64_t> total) {
            *downloaded += size;
            send({"progress", *downloaded, total});
        },
        [send] { send({"downloaded", 0, std::nullopt}); },
        [&state, send, done = std::move(done)](std::expected<void, fw::updater::UpdaterError> installed) mutable {
            // On failure the record stays, so the same update can be tried again.
            if (!installed) return done(std::unexpected(pending_failure(installed.error())));
            // The record is cleared before "installed" is sent and done is called.
            state.pending_update.store(nullptr);
            send({"installed", 0, std::nullopt});
            done({});
        });
}

void install_update(fw::AppHandle app, AppState& state, fw::Channel on_event, UpdateAnswer answer) {
    install_pending_update(
        state, app.executable(),
        [on_event](const InstallProgressMessage& message) {
            (void)on_event.send(to_json_text(message));  // a lost page is fine
        },
        [app, answer = std::move(answer)](std::expected<void, std::string> installed) mutable {
            // On failure the error goes back to the page and the app keeps running; success
            // restarts it.
            if (!installed) return answer(std::unexpected(std::move(installed.error())));
            app.restart();
        });
}

// Runs without a page: progress is ignored, and a failure is shown in an error dialog.
void install_update_task(fw::AppHandle app) {
    auto state = state_of(app);
    install_pending_update(*state, app.executable(), [](const InstallProgressMessage&) {},
                           [app, state](std::expected<void, std::string> installed) {
                               if (installed) app.restart();
                               dialogs_of(app).show_message(
                                   {fw::MessageKind::Error, "更新失败", installed.error(), fw::OkButton{}}, [](bool) {});
                           });
}

std::string update_offer_text(const UpdateInfo& info) {
    // Missing or empty notes get a fixed placeholder; other notes are cut to kOfferNotesLimit
    // scalar values.
    std::string notes = !info.notes || info.notes->empty() ? std::string("（无更新说明）")
                                                           : truncate_scalars(*info.notes, kOfferNotesLimit);
    return "当前 " + info.current_version + " → 新版本 " + info.version + "\n\n" + notes;
}

fw::MessageDialog update_check_dialog(const UpdateCheckOutcome& outcome) {
    // The tests run in order: an error, then disabled with the config's reason or a default text,
    // then anything other than an available update with info, which reads as already up to date.
    if (!outcome) return {fw::MessageKind::Error, "检查更新失败", outcome.error(), fw::OkButton{}};
    if (outcome->status == "disabled")
        return {fw::MessageKind::Warning, "检查更新", outcome->reason.value_or("自动更新未启用"), fw::OkButton{}};
    if (outcome->status != "available" || !outcome->info)
        return {fw::MessageKind::Info, "检查更新", "已是最新版本", fw::OkButton{}};
    const auto& info = *outcome->info;
    // A forced offer replaces the "later" button with one that exits.
    if (info.forced)
        return {fw::MessageKind::Info, "需要更新后才能继续使用", update_offer_text(info),
                fw::OkCancelCustom{"立即更新", "退出"}};
    return {fw::MessageKind::Info, "发现新版本", update_offer_text(info), fw::OkCancelCustom{"立即更新", "稍后"}};
}

// Accepting runs the install on a spawned task rather than inside the dialog callback; declining a
// forced update exits with code 0, and declining an ordinary one does nothing.
void update_offer_dialog_callback(fw::AppHandle app, bool forced, bool accepted) {
    if (accepted)
        app.spawn([app] { install_update_task(app); });
    else if (forced)
        app.exit(0);
}

void interactive_update_check(fw::AppHandle app) {
    auto state = state_of(app);
    check_for_update(app, *state, [app, state](UpdateCheckOutcome outcome) {
        auto dialog = update_check_dialog(outcome);
        // This repeats update_check_dialog's test for an offer, so the install callback is
        // attached exactly when the dialog shows the update buttons.
        bool offer = outcome && outcome->status == "available" && outcome->info;
        bool forced = offer && outcome->info->forced;
        if (offer)
            dialogs_of(app).show_message(std::move(dialog), [app, forced](bool accepted) {
                update_offer_dialog_callback(app, forced, accepted);
            });
        else
            dialogs_of(app).show_message(std::move(dialog), [](bool) {});
    });
}

}  // namespace vantrel::desktop

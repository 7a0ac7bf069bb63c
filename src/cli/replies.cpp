/*
 * Sorts the server's HTTP replies into a payload or a Failure with an exit code and a message for
 * the user. Detail accepts a reply only if both the HTTP status and the code inside the JSON
 * envelope are 200, and hands a refused one to Refusal. Refusal tests the status and the server's
 * message text in turn and the first match wins, so the order of its tests matters. Both read the
 * body through envelope, which reports a body that is no JSON envelope as null instead of
 * throwing.
 */
#include "cli/replies.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "utils/messages.hpp"

namespace cli {
namespace {

namespace msg = utils::msg;

// True when `message` is the server's text `pattern`, whose "{…}" holes stand for figures.
bool sameText(std::string_view message, std::string_view pattern) {
    // Only the text before the first hole is compared; what follows the figure is not checked.
    const size_t hole = pattern.find('{');
    return hole == std::string_view::npos ? message == pattern
                                          : message.starts_with(pattern.substr(0, hole));
}

// The first number in a message ("最大为 10.00 MB" gives "10.00").
std::string figureIn(std::string_view message) {
    size_t start = 0;
    while (start < message.size() &&
           std::isdigit(static_cast<unsigned char>(message[start])) == 0) {
        ++start;
    }
    size_t end = start;
    // Dots after the first digit belong to the number; a message without digits gives an empty
    // string.
    while (end < message.size() &&
           (std::isdigit(static_cast<unsigned char>(message[end])) != 0 || message[end] == '.')) {
        ++end;
    }
    return std::string(message.substr(start, end - start));
}

// The wall-clock time, HH:MM, `seconds` from now.
std::string clockIn(int64_t seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm local{};
    localtime_r(&at, &local);
    return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

const utils::Json* envelope(const Reply& reply, utils::Json& parsed) {
    // The `false` makes a parse error a discarded value instead of an exception, so an HTML error
    // page ends as null. The result points to `parsed`, which the caller must keep alive.
    parsed = utils::Json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("code")) {
        return nullptr;
    }
    return &parsed;
}

}  // namespace

std::string MessageOf(const Reply& reply) {
    utils::Json parsed;
    const utils::Json* env = envelope(reply, parsed);
    if (env == nullptr || !env->contains("message") || !(*env)["message"].is_string()) {
        return {};
    }
    return (*env)["message"].get<std::string>();
}

Failure Refusal(const Reply& reply) {
    const std::string message = MessageOf(reply);
    // Tested before the messages, so a wait is reported for any 423; a 429 counts only when it
    // says how long.
    if (reply.status == 423 || (reply.status == 429 && !reply.Header("retry-after").empty())) {
        int64_t wait = 60;
        try {
            // "120" waits two minutes; a missing header or a date makes stoll throw, and the 60
            // seconds stand.
            wait = std::stoll(reply.Header("retry-after"));
        } catch (const std::exception&) {
        }
        if (message == msg::kSharePasswordLocked) {
            return {kExitPassword,
                    "locked: too many wrong passwords for this share; try again "
                    "after " +
                        clockIn(wait)};
        }
        return {kExitRefused, "locked: too many attempts; try again after " + clockIn(wait)};
    }
    // Any 404 that gets this far ends here whatever its message; the text test catches the same
    // cause under another status.
    if (reply.status == 404 || message == msg::kFileNotFound) {
        return {kExitNotFound, "not found: no share has this code, or it has expired"};
    }
    if (message == msg::kGuestUploadClosed) {
        return {kExitRefused,
                "upload closed to guests: this server takes shares from its "
                "administrator only"};
    }
    // These messages carry the limit as a figure, so they are matched by their beginning and
    // figureIn lifts the number out.
    if (sameText(message, msg::kFileTooLarge) || sameText(message, msg::kChunkFileTooLarge) ||
        sameText(message, msg::kBundleTooLarge) || sameText(message, msg::kChunkTotalTooLarge)) {
        return {kExitRefused,
                "over the size limit: this server takes at most " + figureIn(message) + " MB"};
    }
    if (sameText(message, msg::kBundleTooManyFiles)) {
        return {kExitRefused,
                "too many files: this server takes at most " + figureIn(message) + " in a share"};
    }
    if (message == msg::kTextTooLong) {
        return {kExitRefused, "the text is too long for this server: send it as a file"};
    }
    if (message == msg::kExpireTooLong) {
        return {kExitRefused, "the expiry is longer than this server allows"};
    }
    if (message == msg::kDownloadAuthFailed) {
        return {kExitNotFound,
                "the download link was refused (it has expired, or the share is "
                "gone)"};
    }
    if (message == msg::kSharePasswordRequired) {
        return {kExitPassword,
                "this share needs a password: give it with --password-stdin or "
                "QUILLET_PASSWORD"};
    }
    if (message == msg::kSharePasswordWrong) {
        return {kExitPassword, "wrong password"};
    }
    if (sameText(message, msg::kSharePasswordTooShort)) {
        return {kExitPassword, "the password is too short: this server wants at least " +
                                   figureIn(message) + " characters"};
    }
    if (message == msg::kSharePasswordMandatory) {
        return {kExitPassword,
                "this server wants a password on every share: give one with "
                "--password-stdin or QUILLET_PASSWORD"};
    }
    // An empty message means the body held no usable envelope; a message that nothing above
    // matched is passed on as it stands.
    if (message.empty()) {
        return {kExitBadReply,
                fmt::format("the server answered HTTP {} without a quillet reply", reply.status)};
    }
    return {kExitFailed, fmt::format("the server refused (HTTP {}): {}", reply.status, message)};
}

utils::Json Detail(const Reply& reply) {
    if (reply.status != 200) {
        throw Refusal(reply);
    }
    utils::Json parsed;
    const utils::Json* env = envelope(reply, parsed);
    if (env == nullptr || !(*env)["code"].is_number_integer() || !env->contains("detail")) {
        throw Failure(kExitBadReply, "the server's reply is not a quillet reply");
    }
    // A refusal can arrive under HTTP 200 with its own code in the envelope; Refusal then goes by
    // the message alone.
    if ((*env)["code"] != 200) {
        throw Refusal(reply);
    }
    return (*env)["detail"];
}

}  // namespace cli

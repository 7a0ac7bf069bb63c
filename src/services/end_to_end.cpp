#include "services/end_to_end.hpp"

#include <algorithm>

#include "e2e/format.hpp"
#include "e2e/share.hpp"
#include "utils/sha256.hpp"

namespace services {
namespace {

// The verifier takes the place of a password's hash, marked so it can never be mistaken for one.
constexpr std::string_view kVerifierMark = "e2e-sha256$";

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Standard base64 with its padding; the server never decodes it, so its form is all it checks.
bool isBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
}

std::string stringMember(const utils::Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

utils::Result<e2e::Parameters> parametersOf(std::string_view headerHex) {
    auto header = utils::HexDecode(headerHex);
    if (!header) {
        return header.error();
    }
    auto params = e2e::Parameters::FromHeader(*header);
    if (!params) {
        return params.error();
    }
    // The costs every receiver's device is asked to pay: never so much that a sender could make
    // it run out of memory.
    if (!e2e::WithinBounds(*params)) {
        return utils::Error{"key derivation costs out of bounds"};
    }
    return params;
}

}  // namespace

utils::Result<EndToEnd> EndToEnd::FromJson(const utils::Json& given) {
    if (!given.is_object()) {
        return utils::Error{"the e2e member is not an object"};
    }
    EndToEnd share{.header = stringMember(given, "header"),
                   .verifier = stringMember(given, "verifier"),
                   .manifest = stringMember(given, "manifest")};
    if (share.header.size() != 2 * e2e::kHeaderSize || !isLowerHex(share.header) ||
        !parametersOf(share.header)) {
        return utils::Error{"a header out of form"};
    }
    if (share.verifier.size() != 64 || !isLowerHex(share.verifier)) {
        return utils::Error{"a verifier out of form"};
    }
    // A manifest holds at least its prefix and one sealed record's tag.
    if (share.manifest.size() < 32 || share.manifest.size() > e2e::kMaxManifestChars ||
        !isBase64(share.manifest)) {
        return utils::Error{"a manifest out of form"};
    }
    return share;
}

std::string EndToEnd::Stored() const {
    return utils::Json{{"header", header}, {"manifest", manifest}}.dump();
}

std::string EndToEnd::PasswordHash() const {
    return std::string(kVerifierMark) + verifier;
}

bool IsE2eVerifier(std::string_view passwordHash) {
    return passwordHash.starts_with(kVerifierMark);
}

bool E2eProofFits(std::string_view passwordHash, std::string_view proof) {
    if (!IsE2eVerifier(passwordHash) || proof.size() != 64) {
        return false;
    }
    auto key = utils::HexDecode(proof);
    return key &&
           utils::ConstantTimeEqual(utils::SHA256(*key), passwordHash.substr(kVerifierMark.size()));
}

utils::Json E2eParameters(std::string_view stored) {
    const utils::Json kept = utils::Json::parse(stored, nullptr, false);
    const std::string header = kept.is_object() ? stringMember(kept, "header") : std::string();
    auto params = parametersOf(header);
    if (!params) {
        return utils::Json::object();  // a record no build of this server writes
    }
    return utils::Json{
        {"header", header},
        {"mem_kib", params->memKiB},
        {"ops", params->ops},
        {"record_size", params->recordSize},
        {"salt", utils::HexEncode(std::string_view(
                     reinterpret_cast<const char*>(params->salt.data()), params->salt.size()))},
        {"version", e2e::kVersion},
    };
}

utils::Json E2eSelection(std::string_view stored) {
    const utils::Json kept = utils::Json::parse(stored, nullptr, false);
    if (!kept.is_object()) {
        return utils::Json::object();
    }
    return utils::Json{{"header", stringMember(kept, "header")},
                       {"manifest", stringMember(kept, "manifest")}};
}

}  // namespace services

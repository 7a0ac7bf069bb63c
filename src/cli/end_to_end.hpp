// What the client adds around the end-to-end format: the words as a user gives or sees them, and
// what a sender keeps on this device until a share is made, so a re-run seals the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/format.hpp"

namespace cli {

// The link that carries the words in its fragment: "<server>/#/?code=C&k=apple-river-stone-cloud".
std::string LinkWithWords(const std::string& server, const std::string& code,
                          const std::string& words);

// A code and the words from a link of that kind (`k=` percent-decoded); none for anything that is
// not such a link.
struct LinkParts {
    std::string code;
    std::string words;
};
std::optional<LinkParts> ParseLink(std::string_view text);

// The first line of stdin, without its line end.
std::string ReadStdinLine();

// Asks for the words on the terminal without echoing them; fails when there is none.
std::string PromptWords();

// The words, salt and nonce prefixes of a share being sent, kept beside the history (readable by
// the user alone) under a key made of the command's inputs, and removed once the share is made.
struct SendState {
    std::string words;  // empty when the sender gave its own passphrase
    e2e::Salt salt{};
    e2e::Prefix manifestPrefix{};
    std::vector<e2e::Prefix> prefixes;
};
// The state kept under `key`, or a fresh one with new random salt and prefixes.
SendState LoadOrDrawSendState(const std::string& key, size_t streams);
// False when it cannot be written (the send then goes on, but cannot resume).
bool KeepSendState(const std::string& key, const SendState& state);
void ForgetSendState(const std::string& key);

}  // namespace cli

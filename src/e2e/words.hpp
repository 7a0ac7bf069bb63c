// The words of end-to-end shares: the list carried in the binary, four drawn at random, the one
// spelling both clients derive keys from, and a rough strength of a sender's own passphrase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

inline constexpr size_t kWordCount = 2048;
inline constexpr size_t kWordsDrawn = 4;
// What four drawn words give; an own passphrase below it earns a warning.
inline constexpr double kStrongBits = 44;

// The 2,048 words, in the list's order.
const std::vector<std::string_view>& WordList();

// Four words drawn uniformly (libsodium's CSPRNG), joined by one space.
std::string DrawWords();

// A to Z lowered (no other letter changes), every run of white space or '-' made one space, and
// none at either end. Unicode NFKC is the caller's part: this client only sends ASCII
// passphrases, and a receiver's non-ASCII text is used as typed.
std::string NormalizeWords(std::string_view text);

bool IsAscii(std::string_view text);

// A rough guess of the bits an attacker must search, for a normalised passphrase: 11 for each
// word on the list, and for any other word its characters' alphabet to the power of its length.
double StrengthBits(std::string_view normalized);

}  // namespace e2e

/*
 * Draws random passphrases from a word list built into the binary, brings typed ones to a single
 * spelling, and estimates how hard a phrase is to guess. The list is split once, on first use, and
 * both the drawing and the estimate read that same copy. StrengthBits expects text that has been
 * through NormalizeWords, since it looks words up by exact spelling and splits them at single
 * spaces.
 */
#include "e2e/words.hpp"

#include <cmath>
#include <sodium.h>
#include <stdexcept>
#include <unordered_set>

namespace e2e {

// The generated source made from words.txt at build time.
extern const char kWordsText[];

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into `text`, so its characters must outlive the result. Empty lines are dropped,
// which lets the text end with a newline.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            words.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

}  // namespace

const std::vector<std::string_view>& WordList() {
    static const std::vector<std::string_view> words = [] {
        auto list = split(kWordsText);
        // With another length a drawn word would no longer be worth log2(2048) = 11 bits, so the
        // first use throws instead of going on.
        if (list.size() != kWordCount) {
            throw std::logic_error("the embedded word list does not hold 2048 words");
        }
        return list;
    }();
    return words;
}

std::string DrawWords() {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
    const auto& list = WordList();
    std::string words;
    for (size_t i = 0; i < kWordsDrawn; ++i) {
        if (i > 0) {
            words += ' ';
        }
        // randombytes_uniform has no modulo bias.
        words += list[randombytes_uniform(static_cast<uint32_t>(list.size()))];
    }
    return words;
}

std::string NormalizeWords(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (isSpace(c) || c == '-') {
            // A gap counts only after some output and is written just before the next character,
            // so neither end gets a space: " Ab--c " becomes "ab c".
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += ' ';
            gap = false;
        }
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool IsAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

double StrengthBits(std::string_view normalized) {
    static const std::unordered_set<std::string_view> known(WordList().begin(), WordList().end());
    // A listed word is one of 2,048; any other is guessed by the alphabet of its characters.
    double bits = 0;
    for (size_t start = 0; start < normalized.size();) {
        size_t end = normalized.find(' ', start);
        if (end == std::string_view::npos) {
            end = normalized.size();
        }
        const std::string_view word = normalized.substr(start, end - start);
        if (known.contains(word)) {
            bits += std::log2(static_cast<double>(kWordCount));
        } else {
            bool lower = false;
            bool digit = false;
            bool other = false;
            for (const char c : word) {
                lower = lower || (c >= 'a' && c <= 'z');
                digit = digit || (c >= '0' && c <= '9');
                other = other || !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
            }
            const double alphabet = (lower ? 26 : 0) + (digit ? 10 : 0) + (other ? 33 : 0);
            // An unlisted "abc1" has an alphabet of 26 + 10 = 36 and adds 4 × log2(36), about 20.7
            // bits. Normalised text holds no empty word, so the alphabet is not 0 here.
            bits += static_cast<double>(word.size()) * std::log2(alphabet);
        }
        start = end + 1;
    }
    return bits;
}

}  // namespace e2e

/*
 * Checks the word list, the passwords drawn from it, the folding of typed text and the strength
 * estimate. They are tied together by NormalizeWords: listed words and drawn passwords must pass
 * through it unchanged, so that a password typed back loosely ends up equal to the one drawn.
 */
#include "e2e/words.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

TEST(E2eWordsTest, TheEmbeddedListIsTheWholeFileWithUniqueFourLetterStarts) {
    const auto& list = WordList();
    ASSERT_EQ(list.size(), kWordCount);
    EXPECT_EQ(list.front(), "abandon");
    EXPECT_EQ(list.back(), "zoo");
    std::set<std::string_view> starts;
    for (const std::string_view word : list) {
        // A set as large as the list proves that no two words share their first four letters;
        // shorter words count whole.
        starts.insert(word.substr(0, 4));
        EXPECT_EQ(NormalizeWords(word), word) << "a listed word changes when normalised";
    }
    EXPECT_EQ(starts.size(), kWordCount);
}

TEST(E2eWordsTest, DrawnWordsAreFourListedWordsAndDiffer) {
    const std::set<std::string_view> listed(WordList().begin(), WordList().end());
    std::set<std::string> draws;
    for (int i = 0; i < 20; ++i) {
        const std::string words = DrawWords();
        EXPECT_EQ(NormalizeWords(words), words);
        size_t count = 0;
        // Splits at single spaces. After the last word, start becomes size() + 1 and ends the
        // loop. A doubled space would yield an empty word, which is not listed and fails.
        for (size_t start = 0; start <= words.size(); ++count) {
            const size_t end = std::min(words.find(' ', start), words.size());
            EXPECT_TRUE(listed.contains(words.substr(start, end - start))) << words;
            start = end + 1;
        }
        EXPECT_EQ(count, kWordsDrawn) << words;
        // Four words at 11 bits each.
        EXPECT_NEAR(StrengthBits(words), 44, 0.01);
        draws.insert(words);
    }
    EXPECT_EQ(draws.size(), 20u);  // 44 bits: a repeat in 20 draws would be a broken generator
}

TEST(E2eWordsTest, NormalisationLowersAsciiAndFoldsRunsOfSpaceAndDashes) {
    const struct {
        const char* typed;
        const char* password;
    } cases[] = {
        {"apple river stone cloud", "apple river stone cloud"},
        {"  Apple\tRIVER\n stone   cloud \r\n", "apple river stone cloud"},
        {"apple-river--stone - cloud", "apple river stone cloud"},  // as a link's k= spells them
        {"--apple--", "apple"},
        {"ÄPFEL Fluß", "Äpfel fluß"},  // only A to Z change
        {"", ""},
        {" - \t ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(NormalizeWords(c.typed), c.password);
    }
}

TEST(E2eWordsTest, StrengthCountsListedWordsAsElevenBitsAndOtherTextByItsAlphabet) {
    // Listed words are worth 11 bits each, so three give 33 and five give 55.
    EXPECT_NEAR(StrengthBits("apple river stone"), 33, 0.01);
    EXPECT_NEAR(StrengthBits("apple river stone cloud zoo"), 55, 0.01);
    EXPECT_LT(StrengthBits("hunter2"), kStrongBits);
    EXPECT_LT(StrengthBits("open sesame"), kStrongBits);  // a listed word adds 11 bits, not 27
    EXPECT_GT(StrengthBits("correct horse battery staple xyzzy 91"), kStrongBits);
    EXPECT_EQ(StrengthBits(""), 0);
    EXPECT_TRUE(IsAscii("plain words 42"));
    EXPECT_FALSE(IsAscii("café"));
}

}  // namespace

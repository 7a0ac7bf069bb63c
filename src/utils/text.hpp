// Small text helpers every layer uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// ASCII letters compared without regard to case, as in the C locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Without the spaces and tabs at either end.
std::string_view TrimSpaces(std::string_view s);
// The text with &, <, >, " and ' written as character references, for HTML text and attribute
// values.
std::string EscapeHtml(std::string_view text);
// The words of a list written as one text: separated by commas, spaces, tabs or line breaks.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace utils

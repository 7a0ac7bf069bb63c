// A QR code of a link drawn in UTF-8 half blocks, two rows of modules to a line of text.
#pragma once

#include <string>

namespace cli {

// The code's lines, quiet zone included; empty when the text cannot be encoded.
std::string QrBlocks(const std::string& text);

}  // namespace cli

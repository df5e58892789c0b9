// Hex text of bytes and bytes of hex text, for test tables and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lower-case digit pairs, with sep between bytes when it is not 0.
std::string hex(const void* data, size_t n, char sep = 0);
std::string hex(const std::vector<uint8_t>& bytes, char sep = 0);
// The bytes of pairs of hex digits (either case); anything else between
// the digits (blanks, separators) is skipped, and a lone last digit too.
std::vector<uint8_t> from_hex(const std::string& text);

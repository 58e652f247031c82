#pragma once
// Byte-list rendering: "[1 5 11 0]", the decimal value of every byte separated
// by one blank, as the event log and the decoder's diagnostic line show frames.

#include <cstdint>
#include <span>
#include <string>

std::string renderByteList(std::span<const std::uint8_t> bytes);

// Appends the rendering to `out` (no temporary string on the hot path).
void appendByteList(std::string& out, std::span<const std::uint8_t> bytes);

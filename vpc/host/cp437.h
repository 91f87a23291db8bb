// Code page 437, the character set of the PC's text video memory and keyboard. The console
// shows every video byte as its Unicode glyph, and maps characters typed on a Unicode
// terminal back to the byte a PC keyboard would have produced.
#pragma once

#include <cstdint>
#include <optional>

namespace vpc::host {

// The glyph a PC shows for `byte` in text mode; 0 and 255 show as a blank.
char32_t cp437_glyph(uint8_t byte);

// The code page 437 byte above 0x7F whose glyph is `code_point`, if there is one.
std::optional<uint8_t> cp437_from_unicode(char32_t code_point);

} // namespace vpc::host

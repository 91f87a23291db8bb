// Code page 437 as Unicode. The control range 01h-1Fh and 7Fh are the symbols the PC's
// character generator draws for them; 00h and FFh (a no-break space) draw nothing.
#include "vpc/host/cp437.h"

#include <string_view>

namespace vpc::host {

namespace {

// Each row holds sixteen glyphs, so a byte's high digit picks the row and its low digit the place
// in it: 82h is the third glyph of the ninth row, é.
constexpr std::u32string_view CP437_GLYPHS = U" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼"
                                             U"►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
                                             U" !\"#$%&'()*+,-./"
                                             U"0123456789:;<=>?"
                                             U"@ABCDEFGHIJKLMNO"
                                             U"PQRSTUVWXYZ[\\]^_"
                                             U"`abcdefghijklmno"
                                             U"pqrstuvwxyz{|}~⌂"
                                             U"ÇüéâäàåçêëèïîìÄÅ"
                                             U"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
                                             U"áíóúñÑªº¿⌐¬½¼¡«»"
                                             U"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
                                             U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
                                             U"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
                                             U"αßΓπΣσµτΦΘΩδ∞φε∩"
                                             U"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■ ";

// Indexing a string_view checks no bounds; with exactly 256 entries every uint8_t is a valid
// index. A glyph dropped or doubled while editing stops the build here.
static_assert(CP437_GLYPHS.size() == 256);

constexpr uint8_t FIRST_HIGH_BYTE = 0x80;
// Stops short of FFh, so its blank is never given back as a byte.
constexpr uint8_t LAST_HIGH_GLYPH = 0xFE;

} // namespace

char32_t cp437_glyph(uint8_t byte)
{
    return CP437_GLYPHS[byte];
}

// Searches the upper half of the table in byte order, so é gives 82h, while ASCII and the
// control-range symbols such as ☺ give nullopt.
std::optional<uint8_t> cp437_from_unicode(char32_t code_point)
{
    for (unsigned byte = FIRST_HIGH_BYTE; byte <= LAST_HIGH_GLYPH; ++byte)
        if (CP437_GLYPHS[byte] == code_point)
            return static_cast<uint8_t>(byte);
    return std::nullopt;
}

} // namespace vpc::host

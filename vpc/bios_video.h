// INT 10h and the text video memory at B800:0000 (colour) or B000:0000 (monochrome): 80x25 cells
// of character and attribute per page, eight pages. The sysop's console renders the displayed
// page, or DESQview's shadow buffer once a program has asked for it.
#pragma once

#include <cstdint>

namespace vpc {

constexpr uint16_t COLOUR_TEXT_SEGMENT = 0xB800;
constexpr uint16_t MONO_TEXT_SEGMENT = 0xB000;
constexpr uint16_t DESQVIEW_SHADOW_SEGMENT = 0xA800; // the buffer a DESQview window writes
constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr int PAGE_BYTES = 4096;
constexpr int VIDEO_PAGES = 8;
constexpr uint8_t CURSOR_HIDDEN_BIT = 0x20; // start-line bit 5 of the cursor shape

void video_service(struct Regs& r); // INT 10h dispatcher
void video_present();               // shows the displayed page on the console when it changed
void video_redraw();                // the console lost its picture: show the page again in full
void video_use_shadow();            // DESQview handed out its shadow buffer: show that from now on
const uint8_t* video_displayed();   // the 80x25 cells the console is shown

} // namespace vpc

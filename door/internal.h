// What the modules of the door runtime share with each other and with nothing else: module
// globals and helpers, grouped by the module that owns them. Programs use door/lintel.h only.
#ifndef LINTEL_INTERNAL_H
#define LINTEL_INTERNAL_H

#include "door/lintel.h"

#include <cstdint>

namespace vpc {
struct DosFile;
}

constexpr int STORED_LINES = 25;
constexpr int STORED_LINE_SIZE = 81;
constexpr int MAKEPATH_SIZE = 80;
constexpr int REPORT_LINE_SIZE = 1024; // a host path and why it could not be used
constexpr int DROP_PATH_SIZE = 120;
constexpr int FIND_BLOCK_BYTES = 43;

// The local screen: 80 columns and 25 rows of text.
constexpr uint8_t SCREEN_WIDTH = 80;
constexpr uint8_t SCREEN_HEIGHT = 25;
constexpr uint8_t SESSION_BOTTOM = 23; // the session's last row while a status line is shown
// The status-line view that shows none.
constexpr char NO_STATUS_LINE = 8;
// How long queued output may take to leave before a hang-up or a child: about 10.5 seconds.
constexpr int DRAIN_TICKS = 192;

// The values of _multitasker.
constexpr int8_t MULTITASKER_NONE = 0;
constexpr int8_t MULTITASKER_DESQVIEW = 1;
constexpr int8_t MULTITASKER_WINDOWS = 2;
constexpr int8_t MULTITASKER_OS2 = 3;

// ---- Start-up (odiface) ----
extern int8_t inited;
extern int8_t _preset;
extern uint32_t _forced_bps;
extern int8_t _forced_port;
extern int8_t _multitasker;
extern int32_t door_start;
extern char* storestr[STORED_LINES];
extern uint16_t _in_buf_size;
extern uint8_t* input_buffer;
extern char* input_remote;
extern int16_t start_remaining;
extern uint32_t _file_bps;
extern int32_t next_statup;
extern int32_t last_activity;
extern int32_t next_minute;
extern char last_status;
extern void (*current_status_function)(unsigned char code);

char* makepath(const char* dir, const char* name);
char* c2pasc(char* dest, uint8_t max_len, const char* src);
// One line on standard error for the sysop, who reads it after the session: "Lintel: " and
// the text, cut to a line's buffer.
void _report_to_sysop(const char* format, ...);
char* pasc2c(char* dest, const char* src, uint8_t max_len);
[[noreturn]] void _critical_error(const char* message);
int32_t _clock_seconds(void); // the standard library's time(): the calendar clock in seconds
uint32_t _read_number(const char* text); // a decimal number as the C library's atol reads it
void _mt_init(void);

// ---- Drop files (odifsup, oddrop, odexinfo) ----
extern char ipath[DROP_PATH_SIZE];
extern char exitpath[DROP_PATH_SIZE];
extern uint8_t doorsys_lock;
extern int16_t is_sysop;
extern int16_t is_cosys;
extern uint8_t _fblk[FIND_BLOCK_BYTES];
// DOOR32.SYS hands the caller's connection over by handle: how the caller is connected, and
// the descriptor the BBS left open for the door (-1 when the file names none).
constexpr uint8_t DOOR32_LOCAL = 0, DOOR32_SERIAL = 1, DOOR32_TELNET = 2;
extern uint8_t door32_line;
extern int32_t door32_handle;
extern uint8_t* exitinfo;
extern uint8_t* ext_exitinfo;
extern uint8_t* ra2exitinfo;

// Directory search: names is a table of name_count file names; path_out holds DROP_PATH_SIZE
// bytes. Both answer the index of the name chosen, or NO_INFOFILE.
constexpr uint8_t NO_INFOFILE = 255;
uint8_t search_for_infofile(const char** names, uint8_t name_count, char* path_out, char* dir_out);
uint8_t search_in_dir(const char** names, uint8_t name_count, char* path_out, const char* dir);
int _odfindfirst(const char* path, uint8_t* find_block, uint16_t attributes);
int _strmatchtail(const char* text, const char* tail);
char _read_drop_file(void);  // finds and reads the text drop file; FALSE when none could be read
void _write_drop_file(void); // rewrites it at exit, for the kinds the BBS reads back
void _read_exitinfo(void);   // EXITINFO.BBS beside the drop file, when there is one
void _write_exitinfo(void);  // writes it back in place at exit
char read_exitinfo_primitive(vpc::DosFile* file, uint16_t length);
char write_exitinfo_primitive(vpc::DosFile* file, uint16_t length);
int32_t _fsize(vpc::DosFile* file);

// Writes a complete new copy of `path` (stream mode "w" or "wb") into a temporary file beside
// it and puts it in the old one's place only when all of it was written. Where no copy can be
// made beside it, or the copy cannot take its place, the old file is rewritten in place. The
// writer runs once either way. TRUE when the file was replaced.
char _replace_file(const char* path, const char* mode, char (*write_content)(vpc::DosFile* out));
// The rest of one stream into another, from where each stands; TRUE when all of it went.
char _copy_stream(vpc::DosFile* from, vpc::DosFile* to);

// The stored lines: every line kept whole, however long, in far blocks of the size it needs.
char _allocate_stored_lines(void); // start-up: 25 empty lines; FALSE when memory is short
void _free_stored_lines(void);     // exit: gives their memory back
char _stored_lines_short(void);    // TRUE when a line read did not fit the far heap

// One reader and one writer per text format (oddrop). A reader sets od_info_type as soon as
// the form is known and answers FALSE when a required line is missing.
char read_dorinfo_def(vpc::DosFile* file);
char read_chain_txt(vpc::DosFile* file);
char read_sfdoors_dat(vpc::DosFile* file);
char read_door_sys(vpc::DosFile* file);
char read_callinfo_bbs(vpc::DosFile* file);
char read_door32_sys(vpc::DosFile* file);
char write_chain_txt(vpc::DosFile* out);
char write_sfdoors_dat(vpc::DosFile* out);
char write_door_sys(vpc::DosFile* out);   // the 31- and 52-line forms
char write_door_sys_5(vpc::DosFile* out); // the 5-line form

// ---- Exit (odexit) ----
extern int8_t _preorexit;
void _preexit(void);
char _ulongdiv(uint32_t* quotient_out, uint32_t* remainder_out, uint32_t dividend,
               uint32_t divisor);

// ---- Kernel (odkernel) ----
extern char kernal_active;
extern int last_inactivity_setting;
extern char warned;
extern char _force_update;
extern char _sfunc_pending;
extern char _doing_cs_hook;
extern char sysop_key;
extern char _exitreason;
extern int32_t _last_kernel;
extern char is_shell;
void giveup_slice(void);
void _run_cs_hook(od_hook hook); // a chat or shell hook of the program, with _doing_cs_hook set

// ---- Keyboard input (odinput) ----
extern uint16_t b_head;
extern uint16_t b_tail;
void add_to_buffer(char key, char local);
uint16_t buffer_room(void); // keys the input ring can still take
int get_char(void);

// ---- Output (odoutput) ----
constexpr int ANSI_SEQUENCE_SIZE = 40; // the longest ANSI attribute sequence is 15 bytes
extern const char backstr[];
extern char _yet;
void _remotechar(int character);
void _ansi_sequence(int colour, char* sequence);  // the ANSI code from od_cur_attrib to colour
void add_to_sequence(char* sequence, char value); // into a sequence of ANSI_SEQUENCE_SIZE bytes
void _waitdrain(int ticks);
uint32_t _bios_ticks(void); // the tick count at 0040:006C

// ---- Colour-code formatting (odprntf) ----
extern char colour_check_char;
extern char* colour_end_pos;
void toname(char* name);

// ---- Status line and personality (odstand) ----
extern char status_line;
extern uint8_t user_text[7];
void store_cursor(void);
void restore_cursor(void);
void pdef_lintel(unsigned char code);

// ---- Serial port (odcom) ----
extern char* rx_queue;
extern int16_t rx_queue_size;
extern int16_t rx_in;
extern int16_t rx_out;
extern int16_t rx_chars;
extern char* tx_queue;
extern int16_t tx_queue_size;
extern int16_t tx_in;
extern int16_t tx_out;
extern int16_t tx_chars;
extern uint16_t uart_data, uart_ier, uart_iir, uart_lcr, uart_mcr, uart_lsr, uart_msr;
extern uint8_t old_ier;
extern uint8_t old_mcr;
extern int16_t intnum;
extern uint32_t old_vector;
extern uint16_t i8259mask_reg;
extern uint16_t i8259eoi_reg;
extern uint16_t i8259master_eoi_reg;
extern uint8_t i8259bit;
extern uint8_t old_i8259_mask;
extern uint8_t fifo_control;
extern uint8_t using_fifo;
void _com_ini(void);
void _com_close(void);
int _com_carrier(void);
void _com_dtr(char on);
char _com_outbound(void);
char _com_inbound(void);
int _com_getchar(void);
void _com_sendchar(char c);
void _com_send_buf(const char* buffer, int length);
void _com_clear_inbound(void);
char _com_uart_tx_ready(void);
void _com_uart_flush_tx(void);
void _com_uart_flush_rx(void);
void _com_uart_isr(void);
void _set_vect(char vector, uint32_t handler); // INT 21h AH=25h
uint32_t _get_vect(char vector);               // INT 21h AH=35h

// ---- Local screen (odscrn) ----
extern uint8_t* phys_buffer; // first cell of the displayed page (or DESQview's buffer)
extern uint16_t phys_seg;
extern uint8_t phys_page; // the active page, for every BIOS cursor call
extern uint8_t phys_winleft, phys_wintop, phys_winright, phys_winbottom; // 0-based, inclusive
extern uint8_t phys_curx, phys_cury; // 0-based, relative to the window
extern uint8_t phys_attrib;
extern uint8_t phys_scroll;
extern uint8_t phys_curon;
void phys_init(void);
void phys_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void phys_gotoxy(uint8_t x, uint8_t y);
void phys_setattrib(uint8_t attrib);
void phys_setscroll(uint8_t flag);
void phys_cursor(uint8_t on);
void phys_gettextinfo(uint8_t* info);
void phys_putch(uint8_t c);
int phys_cputs(const char* s);
int phys_cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void phys_clrscr(void);
int phys_gettext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, void* buffer);
int phys_puttext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, const void* buffer);
int phys_movetext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t destleft,
                  uint8_t desttop);
void* phys_createwin(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t frame_attr,
                     const char* title, uint8_t title_attr);
void phys_delwin(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, void* saved);
void phys_getcursor(void);
void phys_update_cursor(void);
void phys_scroll_primitive(void);

// ---- Child programs (odspawn, odswap) ----
extern int16_t _swap;
extern int16_t _useems;
extern char* _swappath;
int _spawnvpe(int mode, char* path, char** argv, char** envp);
int _spawnve(int mode, char* path, char** argv, char** envp);
// The modes of _accessmode.
constexpr int ACCESS_EXISTS = 0;
constexpr int ACCESS_APPEND = 2;
constexpr int ACCESS_READ = 4;
constexpr int ACCESS_READ_WRITE = 6;
int _accessmode(const char* path, int mode);

// Swapping the door out while a child runs (odswap). An interrupt vector table entry: kind
// VECTOR_SET puts the recorded handler in, VECTOR_NEUTRALISE points the vector at the resident
// interrupt return while the child runs.
struct VectorEntry {
    uint8_t number;
    uint8_t kind;
    uint16_t segment;
    uint16_t offset;
};
constexpr uint8_t VECTOR_SET = 0;
constexpr uint8_t VECTOR_NEUTRALISE = 1;
constexpr uint8_t VECTOR_FREE = 2;
constexpr uint8_t VECTOR_END = 3;
constexpr int VECTOR_TABLE_ENTRIES = 21;
constexpr int16_t EMS_NOT_EXAMINED = 2; // _emsstatus before the first child that may use it
extern int16_t _emsstatus;              // 0 usable, 1 not usable
extern uint16_t _swapseq;               // number of the last swap file name tried
extern VectorEntry _vecttable[VECTOR_TABLE_ENTRIES];

int _doxspawn(char* path, char** argv, char** envp);
int _makeenv(char** argv, char** envp, uint8_t* tail, uint8_t** envblock, void** envalloc);
int _swapfile(char* name, int* handle);
int _swapdir(char* end, char* name, int* handle);
void _savevects(void);
int _xsize(unsigned psp, long* swap_size, long* area_size);
int _chkems(const char* device, int* mapsize);
int _xspawn(char* path, uint8_t* tail, uint8_t* envblock, VectorEntry* vecttable, int noswap,
            int envsize, char* swapname, int handle);
int _savemap(void* buf);             // EMS AX=4E00h: status in the high byte
int _restmap(void* buf);             // EMS AX=4E01h
int _getems(int pages, int* handle); // EMS AH=43h
int _dskspace(int drive, unsigned long* cluster_bytes, unsigned* free_clusters); // DOS 36h
int _create(const char* name, int* handle); // DOS 5Bh (3Ch before DOS 3): 0 or DOS error
int _getcd(int drive, char* buf);           // DOS 47h: 64-byte buffer
int _getdrv(void);                          // DOS 19h
int _setdrvcd(int drive, const char* path); // DOS 0Eh, then 3Bh
void _getvect(int vector, uint16_t* segment, uint16_t* offset); // DOS 35h
void _setvect(const VectorEntry* table); // DOS 25h for each entry of kind 0 or 1
int _getrc(void);                        // DOS 4Dh
void _set_errno_from_dos(int code);      // folds DOS 3's codes, then the errno table

#endif

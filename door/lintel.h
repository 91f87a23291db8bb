// Lintel, the door runtime: its one public header.
//
// A door program includes this file and links the `lintel` library. It declares the control
// record `od_control`, which the program reads and writes directly (line settings, the BBS and
// caller information from the drop file, state, settings, hooks, hot keys, texts and colours),
// the hook types it holds, the drop-file kinds found in `od_info_type`, and the operations a
// program may call. Every operation starts the runtime itself when the program has not done so.
// The members keep their declared order and widths: the drop-file readers and writers and the
// programs built on this record rely on both.
#ifndef LINTEL_H
#define LINTEL_H

#include <cstdint>

// Truth values, as the drop files and the hook protocol use them. Curses and other C headers
// may define the same two macros with the same values.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Where the caller information came from: the values of `od_control.od_info_type`.
inline constexpr int8_t DORINFO_DEF = 0;        // DORINFOx.DEF
inline constexpr int8_t EXITINFO_BASE = 1;      // EXITINFO.BBS, 476-byte base record
inline constexpr int8_t EXITINFO_EXTENDED = 2;  // EXITINFO.BBS, base and 1017-byte extension
inline constexpr int8_t CHAIN_TXT = 3;          // CHAIN.TXT
inline constexpr int8_t SFDOORS_DAT = 4;        // SFDOORS.DAT
inline constexpr int8_t CALLINFO_BBS = 5;       // CALLINFO.BBS
inline constexpr int8_t DOOR_SYS_31 = 6;        // DOOR.SYS, 31-line form
inline constexpr int8_t DOOR_SYS_5 = 7;         // DOOR.SYS, 5-line form
inline constexpr int8_t EXITINFO_MENUSTACK = 8; // EXITINFO.BBS, 644-byte record with menu stack
inline constexpr int8_t INFO_FROM_PROGRAM = 9;  // the program filled the caller members itself
inline constexpr int8_t DOOR_SYS_52 = 10;       // DOOR.SYS, 52-line form
inline constexpr int8_t EXITINFO_LARGE = 11;    // EXITINFO.BBS, 2363-byte large record
// DOOR32.SYS, read when no other drop file is found and never written back: comm type and
// handle (the caller's line), rate, names, security, minutes left, emulation and node.
inline constexpr int8_t DOOR32_SYS = 12;
inline constexpr int8_t NO_DROP_FILE = 100; // forced local mode, or drop files switched off

// The duties a program can switch off: the bits of `od_control.od_disable`.
inline constexpr uint16_t DISABLE_DROP_FILE = 0x0001;     // read no drop file
inline constexpr uint16_t DISABLE_CARRIER_WATCH = 0x0002; // never end the call for carrier loss
inline constexpr uint16_t DISABLE_TIME_LIMIT = 0x0004;    // no time-limit warnings or expiry
inline constexpr uint16_t DISABLE_LOCAL_RATE = 0x0008;    // a forced rate applies in local mode too
inline constexpr uint16_t DISABLE_FOSSIL_RATE = 0x0010;   // leave a FOSSIL driver's rate alone
inline constexpr uint16_t DISABLE_LOCAL_KEYS = 0x0020;    // the sysop's keys reach no input

// Functions of the program that the runtime calls when they are set.
typedef void (*od_hook)(void);                      // no argument: most hooks
typedef void (*od_message_hook)(char* message);     // a time-limit or inactivity message
typedef void (*od_key_hook)(int key);               // a key of the local keyboard
typedef void (*od_personality)(unsigned char code); // a status-line command code

struct od_control_type {
    // Drop-file location and serial line
    char info_path[60];
    uint32_t baud;
    int16_t od_com_address;
    uint8_t od_com_irq;
    int8_t od_com_method;
    uint16_t od_com_rx_buf;
    uint16_t od_com_tx_buf;
    int8_t od_com_fifo_trigger;
    int8_t od_com_no_fifo;
    int8_t od_no_fossil;
    int8_t port;

    // BBS information
    char system_name[40];
    char sysop_name[40];
    int32_t system_calls;
    char system_last_caller[36];
    char timelog_start_date[9];
    int16_t timelog_busyperhour[24];
    int16_t timelog_busyperday[7];

    // The caller
    char user_name[36];
    char user_location[26];
    char user_password[16];
    char user_dataphone[16];
    char user_homephone[16];
    char user_lasttime[6];
    char user_lastdate[9];
    int8_t user_attribute;
    char user_flags[4];
    uint32_t user_net_credit;
    uint32_t user_pending;
    uint16_t user_messages;
    uint32_t user_lastread;
    uint16_t user_security;
    uint32_t user_numcalls;
    uint32_t user_uploads;
    uint32_t user_downloads;
    uint32_t user_upk;
    uint32_t user_downk;
    uint32_t user_todayk;
    uint16_t user_time_used;
    uint16_t user_screen_length;
    int8_t user_last_pwdchange;
    int8_t user_attrib2;
    uint16_t user_group;
    int8_t event_status;
    char event_starttime[6];
    uint8_t event_errorlevel;
    int8_t event_days;
    int8_t event_force;
    char event_last_run[9];
    int8_t user_netmailentered;
    int8_t user_echomailentered;
    char user_logintime[6];
    char user_logindate[9];
    int16_t user_timelimit;
    int32_t user_loginsec;
    int32_t user_credit;
    uint16_t user_num;
    int16_t user_readthru;
    int16_t user_numpages;
    int16_t user_downlimit;
    char user_timeofcreation[6];
    char user_logonpassword[16];
    int8_t user_wantchat;
    int8_t user_ansi;
    int16_t user_deducted_time;
    char user_menustack[50][9];
    int8_t user_menustackpointer;
    char user_handle[36];
    char user_comment[81];
    char user_firstcall[9];
    char user_combinedrecord[200];
    char user_birthday[9];
    char user_subdate[9];
    uint8_t user_screenwidth;
    uint8_t user_language;
    uint8_t user_date_format;
    char user_forward_to[36];
    int8_t user_error_free;
    int8_t sysop_next;
    int8_t user_emsi_session;
    char user_emsi_crtdef[41];
    char user_emsi_protocols[41];
    char user_emsi_capabilities[41];
    char user_emsi_requests[41];
    char user_emsi_software[41];
    uint8_t user_hold_attr1;
    uint8_t user_hold_attr2;
    uint8_t user_hold_len;
    char user_reasonforchat[78];
    char user_callsign[12];
    uint16_t user_msg_area;
    uint16_t user_file_area;
    int8_t user_protocol;
    uint16_t user_file_group;
    uint8_t user_last_birthday_check;
    int8_t user_sex;
    uint32_t user_xi_record;
    uint16_t user_msg_group;
    int8_t user_avatar;
    char user_org[51];
    char user_address[3][51];
    int32_t user_pwd_crc;
    int32_t user_logon_pwd_crc;
    char user_last_cost_menu[9];
    uint16_t user_menu_cost;
    int8_t user_rip;

    // Door state and settings
    int8_t od_info_type;
    int8_t od_extended_info;
    uint16_t od_node;
    int8_t od_ra_info;
    int8_t od_always_clear;
    int8_t od_force_local;
    int8_t od_chat_active;
    int8_t od_current_statusline;
    int16_t od_error;
    int8_t od_last_input;
    int8_t od_logfile_disable;
    char od_logfile_name[80];
    uint16_t od_maxtime;
    int16_t od_maxtime_deduction;
    int8_t od_okaytopage;
    int16_t od_pagestartmin;
    int16_t od_pageendmin;
    int8_t od_page_pausing;
    int8_t od_page_statusline;
    int8_t od_user_keyboard_on;
    int8_t od_update_status_now;
    int16_t od_cur_attrib;
    char od_box_chars[8];
    char od_cfg_text[47][33];
    char od_cfg_lines[25][33];
    od_hook od_config_file;
    const char* od_config_filename;
    od_hook od_config_function;
    int8_t od_colour_char;
    int8_t od_colour_delimiter;
    char od_colour_names[12][33];
    int8_t od_clear_on_exit;
    od_personality od_default_personality;
    int8_t od_default_rip_win;
    uint16_t od_disable;
    uint8_t od_errorlevel[8];
    int8_t od_full_colour;
    int8_t od_full_put;
    uint16_t od_in_buf_size;
    int16_t od_inactivity;
    int16_t od_inactive_warning;
    int8_t od_list_pause;
    int8_t od_list_stop;
    od_hook od_logfile;
    const char* od_logfile_messages[14];
    od_hook od_mps;
    int8_t od_noexit;
    int8_t od_no_ra_codes;
    int8_t od_page_len;
    int8_t od_status_on;
    int8_t od_spawn_freeze_time;
    int8_t od_swapping_disable;
    int8_t od_swapping_noems;
    char od_swapping_path[80];
    char od_prog_name[40];

    // Hooks
    od_hook od_no_file_func;
    od_hook od_before_exit;
    od_hook od_cbefore_chat;
    od_hook od_cafter_chat;
    od_hook od_cbefore_shell;
    od_hook od_cafter_shell;
    od_message_hook od_time_msg_func;
    od_hook od_ker_exec;
    od_key_hook od_local_input;

    // Hot keys: BIOS keyboard codes, scan code in the high byte, character in the low byte
    uint16_t key_chat;
    uint16_t key_dosshell;
    uint16_t key_drop2bbs;
    uint16_t key_hangup;
    uint16_t key_keyboardoff;
    uint16_t key_lesstime;
    uint16_t key_lockout;
    uint16_t key_moretime;
    uint16_t key_status[9];
    uint16_t key_sysopnext;
    int8_t od_num_keys;
    int16_t od_hot_key[16];
    int16_t od_last_hot;
    od_hook od_hot_function[16];

    // Texts shown by the runtime; the record does not own them
    const char* od_after_chat;
    const char* od_after_shell;
    const char* od_before_chat;
    const char* od_before_shell;
    const char* od_chat_reason;
    const char* od_day;
    const char* od_hanging_up;
    const char* od_help_text;
    const char* od_help_text2;
    const char* od_inactivity_timeout;
    const char* od_inactivity_warning;
    const char* od_month;
    const char* od_no_keyboard;
    const char* od_no_sysop;
    const char* od_no_response;
    const char* od_no_time;
    const char* od_offline;
    const char* od_paging;
    const char* od_press_key;
    const char* od_sending_rip;
    const char* od_status_line[3];
    const char* od_sysop_next;
    const char* od_time_left;
    const char* od_time_warning;
    const char* od_want_chat;
    const char* od_continue;
    int8_t od_continue_yes;
    int8_t od_continue_no;
    int8_t od_continue_nonstop;

    // Colours: PC text attributes
    int8_t od_chat_colour1;
    int8_t od_chat_colour2;
    int8_t od_list_comment_col;
    int8_t od_list_name_col;
    int8_t od_list_offline_col;
    int8_t od_list_size_col;
    int8_t od_list_title_col;
    int8_t od_continue_col;
    int8_t od_menu_title_col;
    int8_t od_menu_border_col;
    int8_t od_menu_text_col;
    int8_t od_menu_key_col;
    int8_t od_menu_highlight_col;
    int8_t od_menu_highkey_col;
};

// The one control record, all zero until the runtime starts.
extern od_control_type od_control;

// Start-up
void od_init(void);

// Keyboard input
int od_get_key(int wait);
void od_clear_keybuffer(void);

// Kernel
void od_kernel(void);

// Output and terminal sequences
void od_disp(const char* buffer, int size, char local_echo);
void od_disp_str(const char* string);
void od_putch(int character);
void od_clr_scr(void);
void od_set_attrib(int colour);

// Colour-code formatting
void od_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
unsigned char od_colour_config(char* description);

// Status line
void od_set_statusline(char setting);

// Sysop chat
void od_chat(void);

// Child programs
char od_spawn(char* command_line);
int od_spawnvpe(int mode, char* path, char** argv, char** envp);

// Exit
void od_exit(int errorlevel, char term_call);

#endif

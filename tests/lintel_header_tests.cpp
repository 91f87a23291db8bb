// Checks of the public door header: every member of the control record with its exact type, in
// its declared order with nothing between, the constants, the operations' signatures, and that
// the record is all zero when the program is loaded.
#include "door/lintel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

// Every member of od_control_type, in declared order, with the type a program compiles against.
#define CONTROL_MEMBERS(M)                                                                         \
    /* drop-file location and serial line */                                                       \
    M(info_path, char[60])                                                                         \
    M(baud, uint32_t)                                                                              \
    M(od_com_address, int16_t)                                                                     \
    M(od_com_irq, uint8_t)                                                                         \
    M(od_com_method, int8_t)                                                                       \
    M(od_com_rx_buf, uint16_t)                                                                     \
    M(od_com_tx_buf, uint16_t)                                                                     \
    M(od_com_fifo_trigger, int8_t)                                                                 \
    M(od_com_no_fifo, int8_t)                                                                      \
    M(od_no_fossil, int8_t)                                                                        \
    M(port, int8_t)                                                                                \
    /* BBS information */                                                                          \
    M(system_name, char[40])                                                                       \
    M(sysop_name, char[40])                                                                        \
    M(system_calls, int32_t)                                                                       \
    M(system_last_caller, char[36])                                                                \
    M(timelog_start_date, char[9])                                                                 \
    M(timelog_busyperhour, int16_t[24])                                                            \
    M(timelog_busyperday, int16_t[7])                                                              \
    /* the caller */                                                                               \
    M(user_name, char[36])                                                                         \
    M(user_location, char[26])                                                                     \
    M(user_password, char[16])                                                                     \
    M(user_dataphone, char[16])                                                                    \
    M(user_homephone, char[16])                                                                    \
    M(user_lasttime, char[6])                                                                      \
    M(user_lastdate, char[9])                                                                      \
    M(user_attribute, int8_t)                                                                      \
    M(user_flags, char[4])                                                                         \
    M(user_net_credit, uint32_t)                                                                   \
    M(user_pending, uint32_t)                                                                      \
    M(user_messages, uint16_t)                                                                     \
    M(user_lastread, uint32_t)                                                                     \
    M(user_security, uint16_t)                                                                     \
    M(user_numcalls, uint32_t)                                                                     \
    M(user_uploads, uint32_t)                                                                      \
    M(user_downloads, uint32_t)                                                                    \
    M(user_upk, uint32_t)                                                                          \
    M(user_downk, uint32_t)                                                                        \
    M(user_todayk, uint32_t)                                                                       \
    M(user_time_used, uint16_t)                                                                    \
    M(user_screen_length, uint16_t)                                                                \
    M(user_last_pwdchange, int8_t)                                                                 \
    M(user_attrib2, int8_t)                                                                        \
    M(user_group, uint16_t)                                                                        \
    M(event_status, int8_t)                                                                        \
    M(event_starttime, char[6])                                                                    \
    M(event_errorlevel, uint8_t)                                                                   \
    M(event_days, int8_t)                                                                          \
    M(event_force, int8_t)                                                                         \
    M(event_last_run, char[9])                                                                     \
    M(user_netmailentered, int8_t)                                                                 \
    M(user_echomailentered, int8_t)                                                                \
    M(user_logintime, char[6])                                                                     \
    M(user_logindate, char[9])                                                                     \
    M(user_timelimit, int16_t)                                                                     \
    M(user_loginsec, int32_t)                                                                      \
    M(user_credit, int32_t)                                                                        \
    M(user_num, uint16_t)                                                                          \
    M(user_readthru, int16_t)                                                                      \
    M(user_numpages, int16_t)                                                                      \
    M(user_downlimit, int16_t)                                                                     \
    M(user_timeofcreation, char[6])                                                                \
    M(user_logonpassword, char[16])                                                                \
    M(user_wantchat, int8_t)                                                                       \
    M(user_ansi, int8_t)                                                                           \
    M(user_deducted_time, int16_t)                                                                 \
    M(user_menustack, char[50][9])                                                                 \
    M(user_menustackpointer, int8_t)                                                               \
    M(user_handle, char[36])                                                                       \
    M(user_comment, char[81])                                                                      \
    M(user_firstcall, char[9])                                                                     \
    M(user_combinedrecord, char[200])                                                              \
    M(user_birthday, char[9])                                                                      \
    M(user_subdate, char[9])                                                                       \
    M(user_screenwidth, uint8_t)                                                                   \
    M(user_language, uint8_t)                                                                      \
    M(user_date_format, uint8_t)                                                                   \
    M(user_forward_to, char[36])                                                                   \
    M(user_error_free, int8_t)                                                                     \
    M(sysop_next, int8_t)                                                                          \
    M(user_emsi_session, int8_t)                                                                   \
    M(user_emsi_crtdef, char[41])                                                                  \
    M(user_emsi_protocols, char[41])                                                               \
    M(user_emsi_capabilities, char[41])                                                            \
    M(user_emsi_requests, char[41])                                                                \
    M(user_emsi_software, char[41])                                                                \
    M(user_hold_attr1, uint8_t)                                                                    \
    M(user_hold_attr2, uint8_t)                                                                    \
    M(user_hold_len, uint8_t)                                                                      \
    M(user_reasonforchat, char[78])                                                                \
    M(user_callsign, char[12])                                                                     \
    M(user_msg_area, uint16_t)                                                                     \
    M(user_file_area, uint16_t)                                                                    \
    M(user_protocol, int8_t)                                                                       \
    M(user_file_group, uint16_t)                                                                   \
    M(user_last_birthday_check, uint8_t)                                                           \
    M(user_sex, int8_t)                                                                            \
    M(user_xi_record, uint32_t)                                                                    \
    M(user_msg_group, uint16_t)                                                                    \
    M(user_avatar, int8_t)                                                                         \
    M(user_org, char[51])                                                                          \
    M(user_address, char[3][51])                                                                   \
    M(user_pwd_crc, int32_t)                                                                       \
    M(user_logon_pwd_crc, int32_t)                                                                 \
    M(user_last_cost_menu, char[9])                                                                \
    M(user_menu_cost, uint16_t)                                                                    \
    M(user_rip, int8_t)                                                                            \
    /* door state and settings */                                                                  \
    M(od_info_type, int8_t)                                                                        \
    M(od_extended_info, int8_t)                                                                    \
    M(od_node, uint16_t)                                                                           \
    M(od_ra_info, int8_t)                                                                          \
    M(od_always_clear, int8_t)                                                                     \
    M(od_force_local, int8_t)                                                                      \
    M(od_chat_active, int8_t)                                                                      \
    M(od_current_statusline, int8_t)                                                               \
    M(od_error, int16_t)                                                                           \
    M(od_last_input, int8_t)                                                                       \
    M(od_logfile_disable, int8_t)                                                                  \
    M(od_logfile_name, char[80])                                                                   \
    M(od_maxtime, uint16_t)                                                                        \
    M(od_maxtime_deduction, int16_t)                                                               \
    M(od_okaytopage, int8_t)                                                                       \
    M(od_pagestartmin, int16_t)                                                                    \
    M(od_pageendmin, int16_t)                                                                      \
    M(od_page_pausing, int8_t)                                                                     \
    M(od_page_statusline, int8_t)                                                                  \
    M(od_user_keyboard_on, int8_t)                                                                 \
    M(od_update_status_now, int8_t)                                                                \
    M(od_cur_attrib, int16_t)                                                                      \
    M(od_box_chars, char[8])                                                                       \
    M(od_cfg_text, char[47][33])                                                                   \
    M(od_cfg_lines, char[25][33])                                                                  \
    M(od_config_file, void (*)(void))                                                              \
    M(od_config_filename, const char*)                                                             \
    M(od_config_function, void (*)(void))                                                          \
    M(od_colour_char, int8_t)                                                                      \
    M(od_colour_delimiter, int8_t)                                                                 \
    M(od_colour_names, char[12][33])                                                               \
    M(od_clear_on_exit, int8_t)                                                                    \
    M(od_default_personality, void (*)(unsigned char))                                             \
    M(od_default_rip_win, int8_t)                                                                  \
    M(od_disable, uint16_t)                                                                        \
    M(od_errorlevel, uint8_t[8])                                                                   \
    M(od_full_colour, int8_t)                                                                      \
    M(od_full_put, int8_t)                                                                         \
    M(od_in_buf_size, uint16_t)                                                                    \
    M(od_inactivity, int16_t)                                                                      \
    M(od_inactive_warning, int16_t)                                                                \
    M(od_list_pause, int8_t)                                                                       \
    M(od_list_stop, int8_t)                                                                        \
    M(od_logfile, void (*)(void))                                                                  \
    M(od_logfile_messages, const char* [14])                                                       \
    M(od_mps, void (*)(void))                                                                      \
    M(od_noexit, int8_t)                                                                           \
    M(od_no_ra_codes, int8_t)                                                                      \
    M(od_page_len, int8_t)                                                                         \
    M(od_status_on, int8_t)                                                                        \
    M(od_spawn_freeze_time, int8_t)                                                                \
    M(od_swapping_disable, int8_t)                                                                 \
    M(od_swapping_noems, int8_t)                                                                   \
    M(od_swapping_path, char[80])                                                                  \
    M(od_prog_name, char[40])                                                                      \
    /* hooks */                                                                                    \
    M(od_no_file_func, void (*)(void))                                                             \
    M(od_before_exit, void (*)(void))                                                              \
    M(od_cbefore_chat, void (*)(void))                                                             \
    M(od_cafter_chat, void (*)(void))                                                              \
    M(od_cbefore_shell, void (*)(void))                                                            \
    M(od_cafter_shell, void (*)(void))                                                             \
    M(od_time_msg_func, void (*)(char*))                                                           \
    M(od_ker_exec, void (*)(void))                                                                 \
    M(od_local_input, void (*)(int))                                                               \
    /* hot keys */                                                                                 \
    M(key_chat, uint16_t)                                                                          \
    M(key_dosshell, uint16_t)                                                                      \
    M(key_drop2bbs, uint16_t)                                                                      \
    M(key_hangup, uint16_t)                                                                        \
    M(key_keyboardoff, uint16_t)                                                                   \
    M(key_lesstime, uint16_t)                                                                      \
    M(key_lockout, uint16_t)                                                                       \
    M(key_moretime, uint16_t)                                                                      \
    M(key_status, uint16_t[9])                                                                     \
    M(key_sysopnext, uint16_t)                                                                     \
    M(od_num_keys, int8_t)                                                                         \
    M(od_hot_key, int16_t[16])                                                                     \
    M(od_last_hot, int16_t)                                                                        \
    M(od_hot_function, void (*[16])(void))                                                         \
    /* texts */                                                                                    \
    M(od_after_chat, const char*)                                                                  \
    M(od_after_shell, const char*)                                                                 \
    M(od_before_chat, const char*)                                                                 \
    M(od_before_shell, const char*)                                                                \
    M(od_chat_reason, const char*)                                                                 \
    M(od_day, const char*)                                                                         \
    M(od_hanging_up, const char*)                                                                  \
    M(od_help_text, const char*)                                                                   \
    M(od_help_text2, const char*)                                                                  \
    M(od_inactivity_timeout, const char*)                                                          \
    M(od_inactivity_warning, const char*)                                                          \
    M(od_month, const char*)                                                                       \
    M(od_no_keyboard, const char*)                                                                 \
    M(od_no_sysop, const char*)                                                                    \
    M(od_no_response, const char*)                                                                 \
    M(od_no_time, const char*)                                                                     \
    M(od_offline, const char*)                                                                     \
    M(od_paging, const char*)                                                                      \
    M(od_press_key, const char*)                                                                   \
    M(od_sending_rip, const char*)                                                                 \
    M(od_status_line, const char* [3])                                                             \
    M(od_sysop_next, const char*)                                                                  \
    M(od_time_left, const char*)                                                                   \
    M(od_time_warning, const char*)                                                                \
    M(od_want_chat, const char*)                                                                   \
    M(od_continue, const char*)                                                                    \
    M(od_continue_yes, int8_t)                                                                     \
    M(od_continue_no, int8_t)                                                                      \
    M(od_continue_nonstop, int8_t)                                                                 \
    /* colours */                                                                                  \
    M(od_chat_colour1, int8_t)                                                                     \
    M(od_chat_colour2, int8_t)                                                                     \
    M(od_list_comment_col, int8_t)                                                                 \
    M(od_list_name_col, int8_t)                                                                    \
    M(od_list_offline_col, int8_t)                                                                 \
    M(od_list_size_col, int8_t)                                                                    \
    M(od_list_title_col, int8_t)                                                                   \
    M(od_continue_col, int8_t)                                                                     \
    M(od_menu_title_col, int8_t)                                                                   \
    M(od_menu_border_col, int8_t)                                                                  \
    M(od_menu_text_col, int8_t)                                                                    \
    M(od_menu_key_col, int8_t)                                                                     \
    M(od_menu_highlight_col, int8_t)                                                               \
    M(od_menu_highkey_col, int8_t)

// decltype of a bare member name gives its declared type, array bounds included, so char[36] and
// char[40] differ, and so do char and int8_t. The text after # becomes the message, "baud type"
// for baud. The semicolon is part of the macro, which is why the list has none between its
// entries.
#define CHECK_MEMBER_TYPE(name, type)                                                              \
    static_assert(std::is_same_v<decltype(od_control_type::name), type>, #name " type");
// Expands to one assertion per entry; M(baud, uint32_t) compares the type of od_control_type::baud
// with uint32_t. An entry whose member is missing from the record does not compile at all. Order
// and gaps are left to the layout check below, which relies on the types having been proved equal
// here.
CONTROL_MEMBERS(CHECK_MEMBER_TYPE)

struct MemberPlace {
    // Distance in bytes from the start of the record, asked of the compiler by member name. Two
    // neighbours of the same type are therefore still told apart when they are swapped.
    size_t offset;
    // Size of the type in the list, not of the member itself; the two agree because the type
    // assertions above hold.
    size_t size;
    // Alignment of the listed type. For an array it is that of one element, so char[60] has
    // alignment 1 and int16_t[24] has that of int16_t.
    size_t align;
};

// Turns one list entry into one array element. The comma at the end separates it from the next,
// and the one left after the last entry is allowed in an initialiser list. Because the same
// CONTROL_MEMBERS list feeds both macros, a member is written down once and gets both its type
// check and its place check.
#define MEMBER_PLACE(name, type)                                                                   \
    MemberPlace{offsetof(od_control_type, name), sizeof(type), alignof(type)},
// Holds the places in list order, which is the order being claimed, not sorted by offset. The
// array takes its length from the list, and it has to be constexpr so that the assertions below
// can read it while compiling.
constexpr MemberPlace member_places[] = {CONTROL_MEMBERS(MEMBER_PLACE)};

// Returns the first multiple of align at or after offset, which is where a compiler puts the next
// member of that alignment. With timelog_start_date ending at 205 and int16_t aligned to 2,
// timelog_busyperhour belongs at 206, after one byte of padding.
constexpr size_t align_up(size_t offset, size_t align)
{
    // Integer division rounds down, so align - 1 is added first to round up: (205 + 1) / 2 * 2 is
    // 206. An offset already aligned stays where it is: (60 + 3) / 4 * 4 is 60. The alignment must
    // not be zero, which alignof never returns.
    return (offset + align - 1) / align * align;
}

// Each member sits right after the one before it, allowing only alignment padding, and the
// record ends after the last one: so the members are in this order and there is no other.
constexpr bool members_follow_in_order()
{
    // First byte after the members checked so far, before any padding. Starting at zero forces the
    // first entry of the list to sit at the very start of the record.
    size_t end = 0;
    // Walks the list, not the record, and carries end from one member to the next. Each check
    // therefore depends on all the entries before it, and one misplaced entry is enough to fail
    // the whole layout.
    for (const MemberPlace& member : member_places) {
        // The offset must be exactly the next aligned one, neither earlier nor later. With 4-byte
        // alignment for uint32_t, info_path ends at 60 and baud is expected at 60; an unlisted
        // uint32_t between them would move baud to 64 and fail here. If two entries are swapped in
        // the list, the one now listed first has an offset beyond the expected one.
        if (member.offset != align_up(end, member.align)) {
            // The answer is a plain false for the first mismatch, without the member's name. To
            // find the place, compare the record's declaration with the list from the top.
            return false;
        }
        // Padding is not added here, because how much is needed depends on the alignment of the
        // next member. user_flags ends at 398, for example, and only the uint32_t after it, when
        // aligned to 4, rounds that up to 400.
        end = member.offset + member.size;
    }
    // Covers the end of the record, which no following member can check. The compiler pads a
    // type's size to a multiple of its own alignment, so the last end is rounded in the same way:
    // if the members ended at 1001 and the record were aligned to 8, its size would have to be
    // 1008. A large member added after the last listed one makes the record bigger than that.
    return sizeof(od_control_type) == align_up(end, alignof(od_control_type));
}
// Evaluated by the compiler, so a wrong layout stops the build before any test can run. The order
// matters because a compiled program reaches members by fixed offsets: moving one in the header
// changes what code built against the earlier layout reads and writes.
static_assert(members_follow_in_order(), "members out of order, or a member not listed");
// Catches a change the layout check cannot see: a member removed from, or added to, both the
// record and the list still leaves a gapless order. Whoever changes the set of members has to
// change this number as well, on purpose.
static_assert(std::size(member_places) == 227);
// Names the member that must come first. The layout check alone would accept a different first
// member, as long as the list had been changed in the same way.
static_assert(offsetof(od_control_type, info_path) == 0);

// Only the values are compared, so this holds whether the two are macros or typed constants. The
// numbers matter because results may be stored in int8_t members or compared with plain integers.
static_assert(TRUE == 1 && FALSE == 0);

// Pairs a constant of the header with the number it must have. The numbers are written out
// separately so that renumbering the header cannot silently change the expectation too.
struct InfoType {
    // Filled with braces, which forbid narrowing: a constant outside -128 to 127 would not compile
    // here, rather than wrap to another value. The largest one listed, 100, fits.
    int8_t constant;
    // A plain int written by hand, wide enough to hold whatever is expected without being
    // converted first.
    int value;
};
// The values run from 0 to 11 without a gap, and NO_DROP_FILE stands apart at 100. Each row is
// checked on its own, so the order of rows is free, but a new constant in the header is covered
// only once it has a row here. A program has these numbers compiled into it, so existing ones must
// keep their value.
constexpr InfoType info_types[] = {
    {DORINFO_DEF, 0},        {EXITINFO_BASE, 1},     {EXITINFO_EXTENDED, 2}, {CHAIN_TXT, 3},
    {SFDOORS_DAT, 4},        {CALLINFO_BBS, 5},      {DOOR_SYS_31, 6},       {DOOR_SYS_5, 7},
    {EXITINFO_MENUSTACK, 8}, {INFO_FROM_PROGRAM, 9}, {DOOR_SYS_52, 10},      {EXITINFO_LARGE, 11},
    {NO_DROP_FILE, 100},
};
// Gathers all rows into one compile-time answer, as members_follow_in_order() does for the layout.
// Both the function and its table must remain constexpr for the assertion below to accept them.
constexpr bool info_types_have_their_values()
{
    // Takes each row by reference and needs no index, so rows can be added without touching the
    // function.
    for (const InfoType& info : info_types) {
        // The int8_t is promoted to int before the comparison and keeps its sign, so a negative
        // constant could not pass for a positive number. For CHAIN_TXT this compares 3 with 3.
        if (info.constant != info.value) {
            return false;
        }
    }
    // Reached only when no row differed; a single mismatch has already returned false.
    return true;
}
// Has no message of its own, so a failure shows just the expression. The row at fault is found by
// comparing the table with the header.
static_assert(info_types_have_their_values());
// decltype of a name keeps its const, so this asks for a real int8_t constant. A macro for 100
// would give int and an enumerator its enum type, and both would fail although the value is right.
// The table cannot notice this, because it converts each constant to int8_t itself.
static_assert(std::is_same_v<decltype(NO_DROP_FILE), const int8_t>);

// Taking the address gives a pointer type with the exact return and parameter types, with none of
// the conversions a call would allow. The operation must not be overloaded, or the address would
// be ambiguous. Adding noexcept also changes the type and fails, while default arguments are not
// part of it and go unchecked. The operand of decltype is not evaluated, so nothing is called.
#define CHECK_OPERATION(name, type)                                                                \
    static_assert(std::is_same_v<decltype(&name), type>, #name " signature");
// Small differences count in these lines: od_putch takes an int but od_set_statusline a char, and
// od_spawn returns char where od_colour_config returns unsigned char. A caller would compile with
// either through conversion, so only the exact comparison notices a change. The types are written
// as pointers because the macro compares the address of each operation.
CHECK_OPERATION(od_init, void (*)(void))
CHECK_OPERATION(od_get_key, int (*)(int))
CHECK_OPERATION(od_clear_keybuffer, void (*)(void))
CHECK_OPERATION(od_kernel, void (*)(void))
CHECK_OPERATION(od_disp, void (*)(const char*, int, char))
CHECK_OPERATION(od_disp_str, void (*)(const char*))
CHECK_OPERATION(od_putch, void (*)(int))
CHECK_OPERATION(od_clr_scr, void (*)(void))
CHECK_OPERATION(od_set_attrib, void (*)(int))
CHECK_OPERATION(od_colour_config, unsigned char (*)(char*))
CHECK_OPERATION(od_set_statusline, void (*)(char))
CHECK_OPERATION(od_chat, void (*)(void))
CHECK_OPERATION(od_spawn, char (*)(char*))
CHECK_OPERATION(od_spawnvpe, int (*)(int, char*, char**, char**))
CHECK_OPERATION(od_exit, void (*)(int, char))
// The format attribute rides on od_printf's type, which a type trait would drop with a warning.
static_assert(requires { static_cast<void (*)(const char*, ...)>(&od_printf); });

// Reads the global record as it stands when the test runs, so no code run earlier in the same
// process may have written to it. Unlike the checks above, this needs the real object and not just
// its declaration, so the program must be linked with the definition of od_control.
TEST(ControlRecord, IsAllZeroAtLoad)
{
    // Any object may be read through unsigned char, so the whole record can be examined without
    // naming its members. New members are covered without a change here.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&od_control);
    // Counts the bytes instead of stopping at the first, so a failure tells whether one small
    // field or a large part of the record was set.
    size_t nonzero = 0;
    // The size is that of the whole object, so the padding between members is examined too. An
    // object with static storage that has no initialiser starts with its padding zeroed as well.
    for (size_t i = 0; i < sizeof od_control; ++i) {
        // The comparison binds tighter than += and yields 0 or 1, so a byte of 0x41 adds one to
        // the count, not 65.
        nonzero += bytes[i] != 0;
    }
    // Where a null pointer is all zero bits, as on the usual platforms, this also means that the
    // hooks and text pointers start out null, and the numbers and the first character of each char
    // array are zero. The expected value is unsigned to match size_t and avoid a comparison of
    // mixed signs.
    EXPECT_EQ(nonzero, 0u);
}

} // namespace

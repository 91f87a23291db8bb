// EXITINFO.BBS: the binary record a BBS may leave beside the text drop file. Its size tells
// the kind: a 476-byte base record with its short tail (kind 1), the same followed by a
// 1017-byte extension (kind 2), a 644-byte base record with a menu stack (kind 8), or the
// 2363-byte large record (kind 11). The record is read into far buffers that stay until exit,
// so that at exit the members are put back over the bytes they came from and every byte this
// door does not understand goes back to the BBS as it was.
//
// All numbers are little-endian. A string of capacity n is a length byte and n characters;
// one whose length byte is larger than n reads as empty. The layouts are the tables below:
// offset in the record, width, member of od_control.

#include "door/internal.h"

#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"

#include <cstdio>
#include <cstring>

// Reads the binary record into raw buffers and copies it, table by table, into od_control; at exit
// the same tables carry the members back the other way. _read_exitinfo picks a reader by file
// size, and a reader that succeeds keeps its buffer in one or two of these pointers and notes the
// kind in od_info_type. _write_exitinfo depends on both: it writes when od_extended_info is set
// and the buffers for that kind are present. A write must therefore follow a successful read, and
// it uses the buffers up, since they are freed at its end.
uint8_t* exitinfo = nullptr;
uint8_t* ext_exitinfo = nullptr;
uint8_t* ra2exitinfo = nullptr;

namespace {

using vpc::DosFile;

constexpr uint16_t BASE_RECORD_MIN = 452;   // the smallest file read as a base record
constexpr uint16_t BASE_WITH_TAIL = 476;    // kind 1
constexpr uint16_t MENU_STACK_RECORD = 644; // kind 8, and the size of the exitinfo buffer
constexpr uint16_t EXTENSION_SIZE = 1017;   // kind 2: after the 476 bytes of kind 1
constexpr uint16_t BASE_AND_EXTENSION = BASE_WITH_TAIL + EXTENSION_SIZE;
constexpr uint16_t LARGE_RECORD = 2363; // kind 11

constexpr uint8_t ATTRIBUTE_ANSI = 0x08;   // user_attribute
constexpr uint8_t ATTRIBUTE_AVATAR = 0x02; // user_attrib2

// The menu-stack tail of kind 8: 20 menu names of 8 characters, then the current menu.
constexpr uint16_t MENU_WANTCHAT = 453;
// One byte that counts the names in use below the current menu, so 3 means that slots 0 to 2 are
// filled.
constexpr uint16_t MENU_DEPTH = 454;
constexpr uint16_t MENU_ENTRIES = 455;
// 455 + 20 * 9 = 635, because each name takes a length byte and 8 characters. The current menu
// ends at byte 643, the last of the record.
constexpr uint16_t MENU_CURRENT = 635;
constexpr int MENU_STACK_SLOTS = 20;
constexpr uint8_t MENU_NAME_CAPACITY = 8;

const char* const EXITINFO_NAME = "EXITINFO.BBS";
// The path is kept here because write_new_exitinfo is given just the output stream, while
// copy_rest_of_file has to open the old file by name.
char exitinfo_path[MAKEPATH_SIZE];

// The kind selects the conversion in take_fields and put_fields: little-endian number,
// length-prefixed string, or plain copy.
enum FieldKind : uint8_t { FIELD_NUMBER, FIELD_STRING, FIELD_BYTES };
// READ_ONLY fields are skipped by put_fields, so the record keeps its own bytes; WRITE_ONLY fields
// are skipped by take_fields, so the member keeps the value it already had.
enum FieldUse : uint8_t { READ_AND_WRITE, READ_ONLY, WRITE_ONLY };

// One row of a layout table. Rows are independent of each other, and bytes that no row names are
// left alone in both directions, which is what lets unknown data survive. A new row must lie
// wholly inside its record, since nothing checks the offset against the buffer size.
struct RecordField {
    uint16_t offset;     // in the record
    FieldKind kind;      //
    // For a string the length byte is not counted here; field_bytes adds it.
    uint8_t width;       // number: bytes; string: capacity; bytes: count
    // A fixed address inside the one global od_control, so the tables serve no other instance.
    void* member;        // in od_control
    // The step from one entry to the next in memory. It may differ from the step in the record,
    // where a number can be narrower and a string has no NUL.
    uint8_t member_size; // of one entry of the member
    uint8_t entries;     // repeated back to back, in the record as in the member
    FieldUse use;        //
};

// Compile-time checks that every field fits its member.
template <unsigned Width, size_t MemberSize> constexpr uint8_t number_width()
{
    // The width limit means that reading cannot lose high bytes; a member wider than its field is
    // allowed, and is cut to the field's width on writing.
    static_assert((Width == 1 || Width == 2 || Width == 4) && Width <= MemberSize);
    return Width;
}

template <unsigned Capacity, size_t MemberSize> constexpr uint8_t string_capacity()
{
    // Strictly less, because the NUL needs a byte: a capacity of 35 calls for a member of at least
    // 36.
    static_assert(Capacity < MemberSize, "a string and its NUL must fit the member");
    return Capacity;
}

template <unsigned Count, size_t MemberSize> constexpr uint8_t byte_count()
{
    // Equality is enough here, as raw bytes carry neither a length byte nor a NUL.
    static_assert(Count <= MemberSize);
    return Count;
}

template <unsigned Count, size_t MemberEntries> constexpr uint8_t entry_count()
{
    // A member may have more entries than the record; those beyond the count are neither read nor
    // written.
    static_assert(Count <= MemberEntries);
    return Count;
}

// Takes a scalar member. The member's size is passed to the check as a template argument, so a row
// that does not fit fails to compile.
#define NUMBER_USE(at, width, m, use)                                                              \
    {                                                                                              \
        at, FIELD_NUMBER, number_width<width, sizeof od_control.m>(), &od_control.m,               \
            sizeof od_control.m, 1, use                                                            \
    }
#define NUMBER(at, width, m) NUMBER_USE(at, width, m, READ_AND_WRITE)
// Takes an array member: sizes come from element 0 and the number of elements from dividing the
// two sizeofs.
#define NUMBERS(at, width, count, m)                                                               \
    {                                                                                              \
        at, FIELD_NUMBER, number_width<width, sizeof od_control.m[0]>(), od_control.m,             \
            sizeof od_control.m[0],                                                                \
            entry_count<count, sizeof od_control.m / sizeof od_control.m[0]>(), READ_AND_WRITE     \
    }
#define STRING(at, capacity, m)                                                                    \
    {                                                                                              \
        at, FIELD_STRING, string_capacity<capacity, sizeof od_control.m>(), od_control.m,          \
            sizeof od_control.m, 1, READ_AND_WRITE                                                 \
    }
// Takes an array of character arrays. In the record the entries are capacity + 1 bytes apart: with
// capacity 8 at offset 2, entry 3 starts at 2 + 3 * 9 = 29.
#define STRINGS(at, capacity, count, m)                                                            \
    {                                                                                              \
        at, FIELD_STRING, string_capacity<capacity, sizeof od_control.m[0]>(), od_control.m,       \
            sizeof od_control.m[0],                                                                \
            entry_count<count, sizeof od_control.m / sizeof od_control.m[0]>(), READ_AND_WRITE     \
    }
// The count goes into the width, with a single entry, so the whole run is moved by one memcpy.
#define BYTES(at, count, m)                                                                        \
    {                                                                                              \
        at, FIELD_BYTES, byte_count<count, sizeof od_control.m>(), od_control.m, 1, 1,             \
            READ_AND_WRITE                                                                         \
    }

// The base record, bytes 0 to 452 of kinds 1, 2 and 8. Kept: 42-169, 396-398.
const RecordField BASE_FIELDS[] = {
    NUMBER_USE(0, 2, baud, READ_ONLY), // the BBS's own copy of the rate stays as it was
    NUMBER(2, 4, system_calls),
    STRING(6, 35, system_last_caller),
    STRING(170, 8, timelog_start_date),
    NUMBERS(179, 2, 24, timelog_busyperhour),
    NUMBERS(227, 2, 7, timelog_busyperday),
    STRING(241, 35, user_name),
    STRING(277, 25, user_location),
    STRING(303, 15, user_password),
    STRING(319, 12, user_dataphone),
    STRING(332, 12, user_homephone),
    STRING(345, 5, user_lasttime),
    STRING(351, 8, user_lastdate),
    NUMBER(360, 1, user_attribute),
    BYTES(361, 4, user_flags),
    NUMBER(365, 2, user_net_credit),
    NUMBER(367, 2, user_pending),
    NUMBER(369, 2, user_messages),
    NUMBER(371, 2, user_lastread),
    NUMBER(373, 2, user_security),
    NUMBER(375, 2, user_numcalls),
    NUMBER(377, 2, user_uploads),
    NUMBER(379, 2, user_downloads),
    NUMBER(381, 2, user_upk),
    NUMBER(383, 2, user_downk),
    NUMBER(385, 2, user_todayk),
    NUMBER(387, 2, user_time_used),
    NUMBER(389, 2, user_screen_length),
    NUMBER(391, 1, user_last_pwdchange),
    NUMBER(392, 1, user_attrib2),
    NUMBER(393, 1, user_group),
    NUMBER(394, 2, user_xi_record),
    NUMBER(399, 1, event_status),
    STRING(400, 5, event_starttime),
    NUMBER(406, 1, event_errorlevel),
    NUMBER(407, 1, event_days),
    NUMBER(408, 1, event_force),
    STRING(409, 8, event_last_run),
    NUMBER(418, 1, user_netmailentered),
    NUMBER(419, 1, user_echomailentered),
    STRING(420, 5, user_logintime),
    STRING(426, 8, user_logindate),
    NUMBER_USE(435, 2, user_timelimit, WRITE_ONLY), // the text drop file gives the limit
    NUMBER(437, 4, user_loginsec),
    NUMBER(441, 4, user_credit),
    NUMBER(445, 2, user_num),
    NUMBER(447, 2, user_readthru),
    NUMBER(449, 2, user_numpages),
    NUMBER(451, 2, user_downlimit),
};

// The short tail of kinds 1 and 2, bytes 453 to 475.
const RecordField SHORT_TAIL_FIELDS[] = {
    STRING(453, 5, user_timeofcreation),
    STRING(459, 15, user_logonpassword),
    NUMBER(475, 1, user_wantchat),
};

// The extension of kind 2, offsets from its start (byte 476 of the file). Kept: 663-705,
// 917-1016.
const RecordField EXTENSION_FIELDS[] = {
    NUMBER(0, 2, user_deducted_time),
    STRINGS(2, 8, 50, user_menustack),
    NUMBER(452, 1, user_menustackpointer),
    STRING(453, 35, user_handle),
    STRING(489, 80, user_comment),
    STRING(570, 8, user_firstcall),
    BYTES(579, 25, user_combinedrecord),
    STRING(604, 8, user_birthday),
    STRING(613, 8, user_subdate),
    NUMBER(622, 1, user_screenwidth),
    NUMBER(623, 1, user_msg_area),
    NUMBER(624, 1, user_file_area),
    NUMBER(625, 1, user_language),
    NUMBER(626, 1, user_date_format),
    STRING(627, 35, user_forward_to),
    NUMBER(706, 1, user_error_free),
    NUMBER(707, 1, sysop_next),
    NUMBER(708, 1, user_emsi_session),
    STRING(709, 40, user_emsi_crtdef),
    STRING(750, 40, user_emsi_protocols),
    STRING(791, 40, user_emsi_capabilities),
    STRING(832, 40, user_emsi_requests),
    STRING(873, 40, user_emsi_software),
    NUMBER(914, 1, user_hold_attr1),
    NUMBER(915, 1, user_hold_attr2),
    NUMBER(916, 1, user_hold_len),
};

// The large record of kind 11. Kept: 42-169, 928-1127, 1209-1256, 1771-1970, 2260-2263, 2275,
// 2277-2362.
const RecordField LARGE_FIELDS[] = {
    NUMBER(0, 2, baud),
    NUMBER(2, 4, system_calls),
    STRING(6, 35, system_last_caller),
    STRING(170, 8, timelog_start_date),
    NUMBERS(179, 2, 24, timelog_busyperhour),
    NUMBERS(227, 2, 7, timelog_busyperday),
    STRING(241, 35, user_name),
    STRING(277, 25, user_location),
    STRING(303, 50, user_org),
    STRINGS(354, 50, 3, user_address),
    STRING(507, 35, user_handle),
    STRING(543, 80, user_comment),
    NUMBER(624, 4, user_pwd_crc),
    STRING(628, 15, user_dataphone),
    STRING(644, 15, user_homephone),
    STRING(660, 5, user_lasttime),
    STRING(666, 8, user_lastdate),
    NUMBER(675, 1, user_attribute),
    NUMBER(676, 1, user_attrib2),
    BYTES(677, 4, user_flags),
    NUMBER(681, 4, user_net_credit),
    NUMBER(685, 4, user_pending),
    NUMBER(689, 2, user_messages),
    NUMBER(691, 2, user_security),
    NUMBER(693, 4, user_lastread),
    NUMBER(697, 4, user_numcalls),
    NUMBER(701, 4, user_uploads),
    NUMBER(705, 4, user_downloads),
    NUMBER(709, 4, user_upk),
    NUMBER(713, 4, user_downk),
    NUMBER(717, 4, user_todayk),
    NUMBER(721, 2, user_time_used),
    NUMBER(723, 2, user_screen_length),
    NUMBER(725, 1, user_last_pwdchange),
    NUMBER(726, 2, user_group),
    BYTES(728, 200, user_combinedrecord),
    STRING(1128, 8, user_firstcall),
    STRING(1137, 8, user_birthday),
    STRING(1146, 8, user_subdate),
    NUMBER(1155, 1, user_screenwidth),
    NUMBER(1156, 1, user_language),
    NUMBER(1157, 1, user_date_format),
    STRING(1158, 35, user_forward_to),
    NUMBER(1194, 2, user_msg_area),
    NUMBER(1196, 2, user_file_area),
    NUMBER(1198, 1, user_protocol),
    NUMBER(1199, 2, user_file_group),
    NUMBER(1201, 1, user_last_birthday_check),
    NUMBER(1202, 1, user_sex),
    NUMBER(1203, 4, user_xi_record),
    NUMBER(1207, 2, user_msg_group),
    NUMBER(1257, 1, event_status),
    STRING(1258, 5, event_starttime),
    NUMBER(1264, 1, event_errorlevel),
    NUMBER(1265, 1, event_days),
    NUMBER(1266, 1, event_force),
    STRING(1267, 8, event_last_run),
    NUMBER(1276, 1, user_netmailentered),
    NUMBER(1277, 1, user_echomailentered),
    STRING(1278, 5, user_logintime),
    STRING(1284, 8, user_logindate),
    NUMBER(1293, 2, user_timelimit),
    NUMBER(1295, 4, user_loginsec),
    NUMBER(1299, 2, user_num),
    NUMBER(1301, 2, user_readthru),
    NUMBER(1303, 2, user_numpages),
    NUMBER(1305, 2, user_downlimit),
    STRING(1307, 5, user_timeofcreation),
    NUMBER(1313, 4, user_logon_pwd_crc),
    NUMBER(1317, 1, user_wantchat),
    NUMBER(1318, 2, user_deducted_time),
    STRINGS(1320, 8, 50, user_menustack),
    NUMBER(1770, 1, user_menustackpointer),
    NUMBER(1971, 1, user_error_free),
    NUMBER(1972, 1, sysop_next),
    NUMBER(1973, 1, user_emsi_session),
    STRING(1974, 40, user_emsi_crtdef),
    STRING(2015, 40, user_emsi_protocols),
    STRING(2056, 40, user_emsi_capabilities),
    STRING(2097, 40, user_emsi_requests),
    STRING(2138, 40, user_emsi_software),
    NUMBER(2179, 1, user_hold_attr1),
    NUMBER(2180, 1, user_hold_attr2),
    NUMBER(2181, 1, user_hold_len),
    STRING(2182, 77, user_reasonforchat),
    STRING(2264, 8, user_last_cost_menu),
    NUMBER(2273, 2, user_menu_cost),
    NUMBER(2276, 1, user_rip),
};

#undef NUMBER_USE
#undef NUMBER
#undef NUMBERS
#undef STRING
#undef STRINGS
#undef BYTES

// Accepts a real array by reference, so passing a mere pointer fails to compile instead of giving
// a wrong count.
template <size_t N> constexpr size_t count_of(const RecordField (&)[N])
{
    return N;
}

uint32_t get_little_endian(const uint8_t* at, int width)
{
    uint32_t value = 0;
    // Runs from the highest byte down, so that each shift makes room for the next lower one: bytes
    // 34 12 give 0x12, then 0x1234.
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// Bytes of the value above the width are dropped: 70000 stored in a 2-byte field becomes 70000 -
// 65536 = 4464.
void put_little_endian(uint8_t* at, uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

// Reads the member as unsigned, whatever its declared type; the low bytes are the same, and they
// are what put_little_endian stores. Any size other than 1 or 2 is read as four bytes.
uint32_t member_value(const void* member, int size)
{
    switch (size) {
    case 1:
        return *static_cast<const uint8_t*>(member);
    case 2:
        return *static_cast<const uint16_t*>(member);
    default:
        return *static_cast<const uint32_t*>(member);
    }
}

// A narrower field widens with zeros.
void set_member(void* member, int size, uint32_t value)
{
    // The whole member is written, not just the field's width, so no high byte of an earlier value
    // stays behind when a 1-byte field goes into a 2-byte member.
    switch (size) {
    case 1:
        *static_cast<uint8_t*>(member) = uint8_t(value);
        break;
    case 2:
        *static_cast<uint16_t*>(member) = uint16_t(value);
        break;
    default:
        *static_cast<uint32_t*>(member) = value;
        break;
    }
}

// A member the program filled to the brim may lack its NUL; the text stops at the member's end.
void put_string(uint8_t* at, uint8_t capacity, const char* member, size_t member_size)
{
    char text[256];
    // strnlen stops at member_size, so a member without a NUL does not run on into its neighbour
    // in od_control.
    size_t length = strnlen(member, member_size);
    // The member is copied to a local buffer so that c2pasc gets a string that ends in NUL; at
    // most 255 characters are taken, leaving the last byte for it.
    std::memcpy(text, member, length < sizeof text ? length : sizeof text - 1);
    text[length < sizeof text ? length : sizeof text - 1] = 0;
    c2pasc(reinterpret_cast<char*>(at), capacity, text);
}

size_t field_bytes(const RecordField& field)
{
    // A string of capacity 35 takes 36 bytes: user_name at 241 fills 241 to 276, and user_location
    // follows at 277.
    return field.kind == FIELD_STRING ? field.width + 1u : field.width;
}

// Copies a record into od_control. The buffer must reach to the end of the table's last field,
// even when fewer bytes came from the file; allocate_record supplies the zeros for the remainder.
void take_fields(const uint8_t* record, const RecordField* fields, size_t count)
{
    for (const RecordField* field = fields; field < fields + count; ++field) {
        if (field->use == WRITE_ONLY)
            continue;
        for (int entry = 0; entry < field->entries; ++entry) {
            // The record steps by the field's packed size and the member by its own entry size.
            // Hour 5 of timelog_busyperhour is at 179 + 5 * 2 = 189.
            const uint8_t* at = record + field->offset + entry * field_bytes(*field);
            char* member = static_cast<char*>(field->member) + entry * field->member_size;
            if (field->kind == FIELD_NUMBER)
                set_member(member, field->member_size, get_little_endian(at, field->width));
            else if (field->kind == FIELD_STRING)
                pasc2c(member, reinterpret_cast<const char*>(at), field->width);
            else
                std::memcpy(member, at, field->width);
        }
    }
}

// The mirror of take_fields. It writes over a buffer that still holds what was read, so a freshly
// zeroed buffer would wipe the bytes that no row covers.
void put_fields(uint8_t* record, const RecordField* fields, size_t count)
{
    for (const RecordField* field = fields; field < fields + count; ++field) {
        if (field->use == READ_ONLY)
            continue;
        for (int entry = 0; entry < field->entries; ++entry) {
            uint8_t* at = record + field->offset + entry * field_bytes(*field);
            const char* member =
                static_cast<const char*>(field->member) + entry * field->member_size;
            if (field->kind == FIELD_NUMBER)
                put_little_endian(at, member_value(member, field->member_size), field->width);
            else if (field->kind == FIELD_STRING)
                put_string(at, field->width, member, field->member_size);
            else
                std::memcpy(at, member, field->width);
        }
    }
}

// Zero-filled, so that fields past the end of a short file read as zero.
uint8_t* allocate_record(uint16_t size)
{
    // The caller owns the result and must check it for null, either handing it to replace_record
    // or freeing it.
    uint8_t* record = static_cast<uint8_t*>(vpc::farmalloc(size));
    if (record)
        std::memset(record, 0, size);
    return record;
}

// The slot takes ownership of the new record and the old one is freed. Passing nullptr empties the
// slot; passing the slot's present record would leave it pointing at freed memory.
void replace_record(uint8_t*& slot, uint8_t* record)
{
    vpc::farfree(slot);
    slot = record;
}

char read_block(DosFile* file, uint8_t* buffer, uint16_t length)
{
    // With an element size of 1 the result counts bytes, so a short read is a failure and not a
    // partial success.
    return vpc::dos_fread(buffer, 1, length, file) == length;
}

char write_block(DosFile* file, const uint8_t* buffer, uint16_t length)
{
    return vpc::dos_fwrite(buffer, 1, length, file) == length;
}

void take_terminal_flags()
{
    // Comparing with zero makes the flag 1 instead of the bit's own value 8. The attribute bytes
    // must already have been taken from the record, so this comes after take_fields.
    od_control.user_ansi = (od_control.user_attribute & ATTRIBUTE_ANSI) != 0;
    od_control.user_avatar = (od_control.user_attrib2 & ATTRIBUTE_AVATAR) != 0;
}

// Called as the last step of each reader. od_extended_info is what allows _write_exitinfo to
// replace the file, so a reader that gives up earlier leaves the file on disk untouched.
void found_record(int8_t kind, int8_t ra_info)
{
    od_control.od_info_type = kind;
    od_control.od_extended_info = TRUE;
    od_control.od_ra_info = ra_info;
}

// The record has 20 slots and the member 50 entries: a deeper stack than the record can hold
// is taken as full.
int menu_depth(int depth)
{
    return depth < 0 ? 0 : depth > MENU_STACK_SLOTS ? MENU_STACK_SLOTS : depth;
}

void read_large_record(DosFile* file)
{
    uint8_t* record = allocate_record(LARGE_RECORD);
    if (!record)
        return;
    // The record is read into a private buffer first: on a short read no member has changed and
    // ra2exitinfo keeps what it had.
    if (!read_block(file, record, LARGE_RECORD)) {
        vpc::farfree(record);
        return;
    }
    replace_record(ra2exitinfo, record);
    take_fields(ra2exitinfo, LARGE_FIELDS, count_of(LARGE_FIELDS));
    take_terminal_flags();
    found_record(EXITINFO_LARGE, TRUE);
}

// Without its extension the base record still counts for its members, but nothing else.
void read_base_and_extension(DosFile* file)
{
    // This leaves the stream at byte 476, exactly where the extension starts, so the next read
    // needs no seek.
    if (!read_exitinfo_primitive(file, BASE_WITH_TAIL))
        return;
    uint8_t* extension = allocate_record(EXTENSION_SIZE);
    if (!extension || !read_block(file, extension, EXTENSION_SIZE)) {
        vpc::farfree(extension);
        // Kind 2 needs both buffers, so the base record is not kept without its extension.
        replace_record(exitinfo, nullptr);
        return;
    }
    replace_record(ext_exitinfo, extension);
    take_fields(ext_exitinfo, EXTENSION_FIELDS, count_of(EXTENSION_FIELDS));
    // The short tail lies in the base buffer, not in the extension, and read_exitinfo_primitive
    // does not take it because kind 8 has other data at those bytes.
    take_fields(exitinfo, SHORT_TAIL_FIELDS, count_of(SHORT_TAIL_FIELDS));
    found_record(EXITINFO_EXTENDED, TRUE);
}

// The length may be less than 644. With 600 bytes read, the other 44 stay zero, so the current
// menu at 635 reads as empty.
void read_menu_stack_record(DosFile* file, uint16_t length)
{
    if (!read_exitinfo_primitive(file, length))
        return;
    od_control.user_wantchat = int8_t(exitinfo[MENU_WANTCHAT]);
    // The depth byte comes from the file and can be up to 255; without the limit the loop would
    // run past the 20 slots and the end of the buffer.
    int depth = menu_depth(exitinfo[MENU_DEPTH]);
    for (int i = 0; i < depth; ++i)
        pasc2c(
            od_control.user_menustack[i],
            reinterpret_cast<const char*>(exitinfo + MENU_ENTRIES + i * (MENU_NAME_CAPACITY + 1)),
            MENU_NAME_CAPACITY);
    od_control.user_menustackpointer = int8_t(depth);
    // The current menu goes on top of the stack: with depth 3, entries 0 to 2 are the saved menus
    // and entry 3 is the current one. At depth 20 it lands in entry 20, which the member has room
    // for.
    pasc2c(od_control.user_menustack[depth], reinterpret_cast<const char*>(exitinfo + MENU_CURRENT),
           MENU_NAME_CAPACITY);
    found_record(EXITINFO_MENUSTACK, FALSE);
}

void read_base_with_tail(DosFile* file, uint16_t length)
{
    if (!read_exitinfo_primitive(file, length))
        return;
    take_fields(exitinfo, SHORT_TAIL_FIELDS, count_of(SHORT_TAIL_FIELDS));
    found_record(EXITINFO_BASE, FALSE);
}

// The reverse of read_menu_stack_record. Slots at and above the depth keep the bytes they were
// read with.
void put_menu_stack()
{
    int depth = menu_depth(od_control.user_menustackpointer);
    exitinfo[MENU_WANTCHAT] = uint8_t(od_control.user_wantchat);
    exitinfo[MENU_DEPTH] = uint8_t(depth);
    for (int i = 0; i < depth; ++i)
        put_string(exitinfo + MENU_ENTRIES + i * (MENU_NAME_CAPACITY + 1), MENU_NAME_CAPACITY,
                   od_control.user_menustack[i], sizeof od_control.user_menustack[i]);
    put_string(exitinfo + MENU_CURRENT, MENU_NAME_CAPACITY, od_control.user_menustack[depth],
               sizeof od_control.user_menustack[depth]);
}

// write_record uses the buffers without testing them all, so this check has to pass before it is
// called. Kind 2 needs both of its buffers.
int record_in_memory()
{
    switch (od_control.od_info_type) {
    case EXITINFO_BASE:
    case EXITINFO_MENUSTACK:
        return exitinfo != nullptr;
    case EXITINFO_EXTENDED:
        return exitinfo != nullptr && ext_exitinfo != nullptr;
    case EXITINFO_LARGE:
        return ra2exitinfo != nullptr;
    default:
        return FALSE;
    }
}

// The members go into the record buffers first; then the record goes out from the start of
// the file. Answers the record's length in the file through `length`.
char write_record(DosFile* out, uint16_t& length)
{
    // Each known kind sets length before writing, because copy_rest_of_file starts from it.
    switch (od_control.od_info_type) {
    case EXITINFO_BASE:
        length = BASE_WITH_TAIL;
        // The tail must go in before write_exitinfo_primitive, which sends the buffer out and then
        // frees it; the base fields are filled in by that call itself.
        put_fields(exitinfo, SHORT_TAIL_FIELDS, count_of(SHORT_TAIL_FIELDS));
        return write_exitinfo_primitive(out, BASE_WITH_TAIL);
    case EXITINFO_EXTENDED:
        length = BASE_AND_EXTENSION;
        put_fields(ext_exitinfo, EXTENSION_FIELDS, count_of(EXTENSION_FIELDS));
        put_fields(exitinfo, SHORT_TAIL_FIELDS, count_of(SHORT_TAIL_FIELDS));
        // The base goes out first and the extension straight after it, at byte 476; if the base
        // fails, the extension is not attempted.
        return write_exitinfo_primitive(out, BASE_WITH_TAIL) &&
               write_block(out, ext_exitinfo, EXTENSION_SIZE);
    case EXITINFO_MENUSTACK:
        length = MENU_STACK_RECORD;
        put_menu_stack();
        return write_exitinfo_primitive(out, MENU_STACK_RECORD);
    case EXITINFO_LARGE:
        length = LARGE_RECORD;
        put_fields(ra2exitinfo, LARGE_FIELDS, count_of(LARGE_FIELDS));
        return write_block(out, ra2exitinfo, LARGE_RECORD);
    default:
        return FALSE;
    }
}

// Whatever the BBS keeps after the record goes into the new copy unchanged.
char copy_rest_of_file(DosFile* out, uint16_t from)
{
    DosFile* old = vpc::dos_fopen(exitinfo_path, "rb");
    if (!old)
        return FALSE;
    char ok = vpc::dos_fseek(old, from, 0) == 0 && _copy_stream(old, out);
    vpc::dos_fclose(old);
    return ok;
}

char write_new_exitinfo(DosFile* out)
{
    uint16_t length = 0;
    // The order matters: write_record sets length, and && makes sure it has done so and succeeded
    // before the rest is copied.
    return write_record(out, length) && copy_rest_of_file(out, length);
}

void free_records()
{
    replace_record(exitinfo, nullptr);
    replace_record(ext_exitinfo, nullptr);
    replace_record(ra2exitinfo, nullptr);
}

} // namespace

// Measures by seeking to the end and then returns to where the stream was, so a reader can start
// from byte 0 afterwards.
int32_t _fsize(DosFile* file)
{
    long here = vpc::dos_ftell(file);
    vpc::dos_fseek(file, 0, 2);
    long end = vpc::dos_ftell(file);
    vpc::dos_fseek(file, here, 0);
    return int32_t(end);
}

// Shared by kinds 1, 2 and 8, and takes just the fields they have in common; the caller adds its
// own tail. On failure neither exitinfo nor any member has changed.
char read_exitinfo_primitive(DosFile* file, uint16_t length)
{
    if (length > MENU_STACK_RECORD)
        return FALSE;
    // Allocates the full 644 bytes whatever the length, so the tail code for each kind can index
    // the buffer even after a shorter read.
    uint8_t* record = allocate_record(MENU_STACK_RECORD);
    if (!record)
        return FALSE;
    if (!read_block(file, record, length)) {
        vpc::farfree(record);
        return FALSE;
    }
    replace_record(exitinfo, record);
    take_fields(exitinfo, BASE_FIELDS, count_of(BASE_FIELDS));
    take_terminal_flags();
    return TRUE;
}

// Callers must have put their tail fields into exitinfo already. The buffer is given up whether or
// not the write succeeds, so a second call returns FALSE.
char write_exitinfo_primitive(DosFile* file, uint16_t length)
{
    if (!exitinfo)
        return FALSE;
    put_fields(exitinfo, BASE_FIELDS, count_of(BASE_FIELDS));
    // A length above 644 would send out bytes beyond the end of the buffer, so it is refused and
    // nothing is written.
    char ok = length <= MENU_STACK_RECORD && write_block(file, exitinfo, length);
    replace_record(exitinfo, nullptr);
    return ok;
}

// By size: 2363 and more the large record; 1493 to 2362 base and extension; 477 to 1492 the
// menu-stack record (644 bytes of it at most); 452 to 476 the base record; less, nothing.
void _read_exitinfo(void)
{
    // Cleared before anything can fail, so a missing file or an unsuitable size leaves writing at
    // exit switched off.
    od_control.od_extended_info = FALSE;
    od_control.od_ra_info = FALSE;
    const char* path = makepath(exitpath, EXITINFO_NAME);
    DosFile* file = path ? vpc::dos_fopen(path, "rb") : nullptr;
    if (!file)
        return;
    int32_t size = _fsize(file);
    // The tests run from the largest size down, and the first match decides. A file of 1500 bytes
    // is kind 2, and its last 7 bytes are carried over by copy_rest_of_file at exit.
    if (size >= LARGE_RECORD)
        read_large_record(file);
    else if (size >= BASE_AND_EXTENSION)
        read_base_and_extension(file);
    else if (size > BASE_WITH_TAIL)
        read_menu_stack_record(file, uint16_t(size < MENU_STACK_RECORD ? size : MENU_STACK_RECORD));
    else if (size >= BASE_RECORD_MIN)
        read_base_with_tail(file, uint16_t(size));
    vpc::dos_fclose(file);
}

void _write_exitinfo(void)
{
    const char* path = makepath(exitpath, EXITINFO_NAME);
    // If any of these conditions fails the file is left as it is, but the buffers are still freed
    // below.
    if (od_control.od_extended_info && path && record_in_memory()) {
        // Copied before _replace_file runs, because the callback opens the old file through
        // exitinfo_path.
        std::snprintf(exitinfo_path, sizeof exitinfo_path, "%s", path);
        _replace_file(exitinfo_path, "wb", write_new_exitinfo);
    }
    // Writing releases at most exitinfo, so the extension and the large record are freed here. A
    // second call then finds no record in memory and writes nothing.
    free_records();
}

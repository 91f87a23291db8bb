// EXITINFO.BBS read at start-up beside the text drop file and written back at exit: the kind
// chosen by size, every field of every record kind at its offset, bytes not understood
// travelling through, short and odd records, and a rewrite that never leaves half a file.
//
// The record layouts are written out here a second time, independently of the door's tables,
// so that a wrong offset or width in either shows up as a failure.

#include "tests/dropfile_fixture.h"

#include "vpc/dos_files.h"

#include <cstring>
#include <string>
#include <vector>

using namespace drop_testing;
using testing_support::NewFiles;

namespace {

enum class Type { Number, String, Bytes };

struct Field {
    size_t offset;
    Type type;
    size_t width; // number: bytes; string: capacity; bytes: count
    void* member;
    size_t member_size;
    bool read = true;
    bool written = true;
};

#define NUM(at, width, m)                                                                          \
    Field                                                                                          \
    {                                                                                              \
        at, Type::Number, width, &od_control.m, sizeof od_control.m                                \
    }
#define STR(at, capacity, m)                                                                       \
    Field                                                                                          \
    {                                                                                              \
        at, Type::String, capacity, od_control.m, sizeof od_control.m                              \
    }
#define RAW(at, count, m)                                                                          \
    Field                                                                                          \
    {                                                                                              \
        at, Type::Bytes, count, od_control.m, sizeof od_control.m                                  \
    }

constexpr size_t KIND1_SIZE = 476;
constexpr size_t KIND8_SIZE = 644;
constexpr size_t KIND2_SIZE = 1493;
constexpr size_t KIND11_SIZE = 2363;
constexpr uint8_t DROP_FILE_MINUTES = 45; // DOOR5.SYS line 4
constexpr int MENU_DEPTH = 5;

void add_numbers(std::vector<Field>& fields, size_t at, size_t width, int16_t* member, int count)
{
    for (int i = 0; i < count; ++i)
        fields.push_back(Field{at + i * width, Type::Number, width, member + i, sizeof *member});
}

void add_strings(std::vector<Field>& fields, size_t at, size_t capacity, char* member,
                 size_t member_size, int count)
{
    for (int i = 0; i < count; ++i)
        fields.push_back(Field{at + i * (capacity + 1), Type::String, capacity,
                               member + i * member_size, member_size});
}

// Bytes 0 to 452 of kinds 1, 2 and 8.
std::vector<Field> base_fields()
{
    std::vector<Field> f = {NUM(0, 2, baud), NUM(2, 4, system_calls),
                            STR(6, 35, system_last_caller), STR(170, 8, timelog_start_date)};
    f[0].written = false;
    add_numbers(f, 179, 2, od_control.timelog_busyperhour, 24);
    add_numbers(f, 227, 2, od_control.timelog_busyperday, 7);
    f.insert(f.end(), {STR(241, 35, user_name),          STR(277, 25, user_location),
                       STR(303, 15, user_password),      STR(319, 12, user_dataphone),
                       STR(332, 12, user_homephone),     STR(345, 5, user_lasttime),
                       STR(351, 8, user_lastdate),       NUM(360, 1, user_attribute),
                       RAW(361, 4, user_flags),          NUM(365, 2, user_net_credit),
                       NUM(367, 2, user_pending),        NUM(369, 2, user_messages),
                       NUM(371, 2, user_lastread),       NUM(373, 2, user_security),
                       NUM(375, 2, user_numcalls),       NUM(377, 2, user_uploads),
                       NUM(379, 2, user_downloads),      NUM(381, 2, user_upk),
                       NUM(383, 2, user_downk),          NUM(385, 2, user_todayk),
                       NUM(387, 2, user_time_used),      NUM(389, 2, user_screen_length),
                       NUM(391, 1, user_last_pwdchange), NUM(392, 1, user_attrib2),
                       NUM(393, 1, user_group),          NUM(394, 2, user_xi_record),
                       NUM(399, 1, event_status),        STR(400, 5, event_starttime),
                       NUM(406, 1, event_errorlevel),    NUM(407, 1, event_days),
                       NUM(408, 1, event_force),         STR(409, 8, event_last_run),
                       NUM(418, 1, user_netmailentered), NUM(419, 1, user_echomailentered),
                       STR(420, 5, user_logintime),      STR(426, 8, user_logindate),
                       NUM(435, 2, user_timelimit),      NUM(437, 4, user_loginsec),
                       NUM(441, 4, user_credit),         NUM(445, 2, user_num),
                       NUM(447, 2, user_readthru),       NUM(449, 2, user_numpages),
                       NUM(451, 2, user_downlimit)});
    f[f.size() - 7].read = false; // the time limit comes from the text drop file
    return f;
}

std::vector<Field> kind1_fields()
{
    std::vector<Field> f = base_fields();
    f.insert(f.end(), {STR(453, 5, user_timeofcreation), STR(459, 15, user_logonpassword),
                       NUM(475, 1, user_wantchat)});
    return f;
}

std::vector<Field> kind2_fields()
{
    constexpr size_t x = KIND1_SIZE; // the extension follows the 476 bytes of kind 1
    std::vector<Field> f = kind1_fields();
    f.push_back(NUM(x + 0, 2, user_deducted_time));
    add_strings(f, x + 2, 8, od_control.user_menustack[0], 9, 50);
    f.insert(f.end(), {NUM(x + 452, 1, user_menustackpointer),
                       STR(x + 453, 35, user_handle),
                       STR(x + 489, 80, user_comment),
                       STR(x + 570, 8, user_firstcall),
                       Field{x + 579, Type::Bytes, 25, od_control.user_combinedrecord, 25},
                       STR(x + 604, 8, user_birthday),
                       STR(x + 613, 8, user_subdate),
                       NUM(x + 622, 1, user_screenwidth),
                       NUM(x + 623, 1, user_msg_area),
                       NUM(x + 624, 1, user_file_area),
                       NUM(x + 625, 1, user_language),
                       NUM(x + 626, 1, user_date_format),
                       STR(x + 627, 35, user_forward_to),
                       NUM(x + 706, 1, user_error_free),
                       NUM(x + 707, 1, sysop_next),
                       NUM(x + 708, 1, user_emsi_session),
                       STR(x + 709, 40, user_emsi_crtdef),
                       STR(x + 750, 40, user_emsi_protocols),
                       STR(x + 791, 40, user_emsi_capabilities),
                       STR(x + 832, 40, user_emsi_requests),
                       STR(x + 873, 40, user_emsi_software),
                       NUM(x + 914, 1, user_hold_attr1),
                       NUM(x + 915, 1, user_hold_attr2),
                       NUM(x + 916, 1, user_hold_len)});
    return f;
}

// With a menu stack MENU_DEPTH deep: the entries in use, and the current menu after them.
std::vector<Field> kind8_fields()
{
    std::vector<Field> f = base_fields();
    f.insert(f.end(), {NUM(453, 1, user_wantchat), NUM(454, 1, user_menustackpointer)});
    add_strings(f, 455, 8, od_control.user_menustack[0], 9, MENU_DEPTH);
    f.push_back(Field{635, Type::String, 8, od_control.user_menustack[MENU_DEPTH], 9});
    return f;
}

std::vector<Field> kind11_fields()
{
    std::vector<Field> f = {NUM(0, 2, baud), NUM(2, 4, system_calls),
                            STR(6, 35, system_last_caller), STR(170, 8, timelog_start_date)};
    add_numbers(f, 179, 2, od_control.timelog_busyperhour, 24);
    add_numbers(f, 227, 2, od_control.timelog_busyperday, 7);
    f.insert(f.end(),
             {STR(241, 35, user_name), STR(277, 25, user_location), STR(303, 50, user_org)});
    add_strings(f, 354, 50, od_control.user_address[0], 51, 3);
    f.insert(f.end(), {STR(507, 35, user_handle),
                       STR(543, 80, user_comment),
                       NUM(624, 4, user_pwd_crc),
                       STR(628, 15, user_dataphone),
                       STR(644, 15, user_homephone),
                       STR(660, 5, user_lasttime),
                       STR(666, 8, user_lastdate),
                       NUM(675, 1, user_attribute),
                       NUM(676, 1, user_attrib2),
                       RAW(677, 4, user_flags),
                       NUM(681, 4, user_net_credit),
                       NUM(685, 4, user_pending),
                       NUM(689, 2, user_messages),
                       NUM(691, 2, user_security),
                       NUM(693, 4, user_lastread),
                       NUM(697, 4, user_numcalls),
                       NUM(701, 4, user_uploads),
                       NUM(705, 4, user_downloads),
                       NUM(709, 4, user_upk),
                       NUM(713, 4, user_downk),
                       NUM(717, 4, user_todayk),
                       NUM(721, 2, user_time_used),
                       NUM(723, 2, user_screen_length),
                       NUM(725, 1, user_last_pwdchange),
                       NUM(726, 2, user_group),
                       RAW(728, 200, user_combinedrecord),
                       STR(1128, 8, user_firstcall),
                       STR(1137, 8, user_birthday),
                       STR(1146, 8, user_subdate),
                       NUM(1155, 1, user_screenwidth),
                       NUM(1156, 1, user_language),
                       NUM(1157, 1, user_date_format),
                       STR(1158, 35, user_forward_to),
                       NUM(1194, 2, user_msg_area),
                       NUM(1196, 2, user_file_area),
                       NUM(1198, 1, user_protocol),
                       NUM(1199, 2, user_file_group),
                       NUM(1201, 1, user_last_birthday_check),
                       NUM(1202, 1, user_sex),
                       NUM(1203, 4, user_xi_record),
                       NUM(1207, 2, user_msg_group),
                       NUM(1257, 1, event_status),
                       STR(1258, 5, event_starttime),
                       NUM(1264, 1, event_errorlevel),
                       NUM(1265, 1, event_days),
                       NUM(1266, 1, event_force),
                       STR(1267, 8, event_last_run),
                       NUM(1276, 1, user_netmailentered),
                       NUM(1277, 1, user_echomailentered),
                       STR(1278, 5, user_logintime),
                       STR(1284, 8, user_logindate),
                       NUM(1293, 2, user_timelimit),
                       NUM(1295, 4, user_loginsec),
                       NUM(1299, 2, user_num),
                       NUM(1301, 2, user_readthru),
                       NUM(1303, 2, user_numpages),
                       NUM(1305, 2, user_downlimit),
                       STR(1307, 5, user_timeofcreation),
                       NUM(1313, 4, user_logon_pwd_crc),
                       NUM(1317, 1, user_wantchat),
                       NUM(1318, 2, user_deducted_time)});
    add_strings(f, 1320, 8, od_control.user_menustack[0], 9, 50);
    f.insert(f.end(), {NUM(1770, 1, user_menustackpointer), NUM(1971, 1, user_error_free),
                       NUM(1972, 1, sysop_next), NUM(1973, 1, user_emsi_session),
                       STR(1974, 40, user_emsi_crtdef), STR(2015, 40, user_emsi_protocols),
                       STR(2056, 40, user_emsi_capabilities), STR(2097, 40, user_emsi_requests),
                       STR(2138, 40, user_emsi_software), NUM(2179, 1, user_hold_attr1),
                       NUM(2180, 1, user_hold_attr2), NUM(2181, 1, user_hold_len),
                       STR(2182, 77, user_reasonforchat), STR(2264, 8, user_last_cost_menu),
                       NUM(2273, 2, user_menu_cost), NUM(2276, 1, user_rip)});
    return f;
}

uint32_t little_endian(const std::string& record, size_t at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = (value << 8) | uint8_t(record[at + i]);
    return value;
}

void put_little_endian(std::string& record, size_t at, uint32_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        record[at + i] = char(value >> (8 * i));
}

uint32_t member_value(const Field& field)
{
    uint32_t value = 0;
    std::memcpy(&value, field.member, field.member_size); // the host is little-endian too
    return value;
}

// Printable bytes that differ with `seed`, with every string's length byte valid: its full
// capacity when `full`, else some length up to it. The time limit the base record is written
// with is the drop file's, so that a record written back unchanged is the record read.
std::string pattern(size_t size, const std::vector<Field>& fields, int seed, bool full)
{
    std::string record(size, 0);
    for (size_t i = 0; i < size; ++i)
        record[i] = char(33 + (i * 7 + seed * 13) % 90);
    for (const Field& field : fields)
        if (field.type == Type::String && field.offset < size)
            record[field.offset] =
                char(full ? field.width : (field.offset + seed) % (field.width + 1));
    if (size < KIND11_SIZE)
        put_little_endian(record, 435, DROP_FILE_MINUTES, 2);
    if (size > KIND1_SIZE && size < KIND2_SIZE)
        record[454] = char(MENU_DEPTH);
    return record;
}

void expect_member_from(const Field& field, const std::string& record)
{
    SCOPED_TRACE("field at " + std::to_string(field.offset));
    const char* member = static_cast<const char*>(field.member);
    if (field.type == Type::Number) {
        EXPECT_EQ(member_value(field), little_endian(record, field.offset, field.width));
    } else if (field.type == Type::String) {
        size_t length = uint8_t(record[field.offset]);
        EXPECT_EQ(std::string(member), record.substr(field.offset + 1, length));
    } else {
        EXPECT_EQ(std::string(member, field.width), record.substr(field.offset, field.width));
    }
}

size_t field_bytes(const Field& field)
{
    return field.type == Type::String ? field.width + 1 : field.width;
}

struct Kind {
    const char* name;
    int8_t info_type;
    size_t file_size; // with bytes after the record, where the kind allows them
    std::vector<Field> (*fields)();
};

void PrintTo(const Kind& c, std::ostream* out)
{
    *out << c.name;
}

class ExitinfoTest : public DropFileTest {
protected:
    // DOOR5.SYS is a caller with 45 minutes; EXITINFO.BBS lies beside it.
    void start_with(const std::string& record)
    {
        boot_pc();
        write_file("DOOR.SYS", fixture("DOOR5.SYS"));
        write_file("EXITINFO.BBS", record);
        start_door();
    }
};

class ExitinfoKind : public ExitinfoTest, public ::testing::WithParamInterface<Kind> {};

// A field the door only writes (the base record's time limit, which the text drop file gives)
// leaves its member as the drop file set it, whatever the record holds there.
TEST_P(ExitinfoKind, ReadsEveryFieldAtItsOffset)
{
    std::string record = pattern(GetParam().file_size, GetParam().fields(), 1, false);
    for (const Field& field : GetParam().fields())
        if (!field.read && field.member == &od_control.user_timelimit)
            put_little_endian(record, field.offset, DROP_FILE_MINUTES + 30, field.width);
    start_with(record);
    ASSERT_EQ(od_control.od_info_type, GetParam().info_type);
    EXPECT_EQ(od_control.od_extended_info, 1);
    EXPECT_EQ(od_control.od_ra_info,
              GetParam().info_type == 2 || GetParam().info_type == 11 ? 1 : 0);
    for (const Field& field : GetParam().fields())
        if (field.read)
            expect_member_from(field, record);
        else if (field.member == &od_control.user_timelimit)
            EXPECT_EQ(od_control.user_timelimit, DROP_FILE_MINUTES);
}

// Nothing changed in the session: the BBS gets its record back as it was, and whatever it
// keeps after the record too.
TEST_P(ExitinfoKind, WritesBackExactlyWhatWasRead)
{
    std::string record = pattern(GetParam().file_size, GetParam().fields(), 2, false);
    start_with(record);
    _write_exitinfo();
    EXPECT_EQ(read_file("EXITINFO.BBS"), record);
    EXPECT_EQ(snapshot().size(), 2u) << "no temporary file is left behind";
}

// The members of one record written over the buffer of another: every field shows the
// members, every byte the door does not understand the buffer's own.
TEST_P(ExitinfoKind, WritesTheMembersOverTheBytesItKeeps)
{
    std::vector<Field> fields = GetParam().fields();
    std::string members_from = pattern(GetParam().file_size, fields, 3, true);
    std::string buffer_from = pattern(GetParam().file_size, fields, 4, false);
    start_with(members_from);
    od_control_type members = od_control;
    write_file("EXITINFO.BBS", buffer_from);
    _read_exitinfo();
    od_control = members;
    _write_exitinfo();
    std::string expected = buffer_from;
    for (const Field& field : fields)
        if (field.written)
            expected.replace(field.offset, field_bytes(field),
                             members_from.substr(field.offset, field_bytes(field)));
    EXPECT_EQ(read_file("EXITINFO.BBS"), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExitinfoKind,
                         ::testing::Values(Kind{"base", 1, KIND1_SIZE, kind1_fields},
                                           Kind{"extended", 2, KIND2_SIZE + 7, kind2_fields},
                                           Kind{"menu_stack", 8, 1000, kind8_fields},
                                           Kind{"large", 11, KIND11_SIZE + 37, kind11_fields}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Stored records ----

// Records as a BBS leaves them, stored byte for byte in tests/fixtures/drop: the members a
// session reads from each, the record written back unchanged, and the one field a lock-out
// changes.
struct StoredRecord {
    const char* name;
    const char* fixture;
    int8_t info_type;
    size_t security_at; // the caller's security level, two bytes
    void (*expect_own_fields)();
};

void PrintTo(const StoredRecord& c, std::ostream* out)
{
    *out << c.name;
}

const StoredRecord STORED_RECORDS[] = {
    {"base", "EXITINFO1.BBS", 1, 373,
     [] {
         EXPECT_EQ(od_control.user_wantchat, 1);
         EXPECT_STREQ(od_control.user_timeofcreation, "08:30");
         EXPECT_EQ(od_control.timelog_busyperhour[23], 69);
         EXPECT_EQ(od_control.timelog_busyperday[6], 16);
     }},
    {"extended", "EXITINFO2.BBS", 2, 373,
     [] {
         EXPECT_STREQ(od_control.user_handle, "EDIE");
         EXPECT_STREQ(od_control.user_comment, "Calls on Sundays");
         EXPECT_STREQ(od_control.user_birthday, "02/10/83");
         EXPECT_STREQ(od_control.user_menustack[1], "FILES");
         EXPECT_EQ(od_control.user_deducted_time, 5);
         EXPECT_EQ(od_control.sysop_next, 1);
     }},
    {"menu_stack", "EXITINFO8.BBS", 8, 373,
     [] {
         EXPECT_EQ(od_control.user_wantchat, 1);
         EXPECT_EQ(od_control.user_menustackpointer, 2);
         EXPECT_STREQ(od_control.user_menustack[0], "MAIN");
         EXPECT_STREQ(od_control.user_menustack[2], "DOORS");
     }},
    {"large", "EXITINFO11.BBS", 11, 691,
     [] {
         EXPECT_STREQ(od_control.user_org, "Tarnwick Software");
         EXPECT_STREQ(od_control.user_handle, "EDIE");
         EXPECT_STREQ(od_control.user_birthday, "02/10/83");
         EXPECT_EQ(od_control.user_rip, 1);
         EXPECT_EQ(od_control.sysop_next, 1);
     }},
};

class StoredExitinfo : public ExitinfoTest, public ::testing::WithParamInterface<StoredRecord> {
protected:
    const StoredRecord& record() const { return GetParam(); }
};

TEST_P(StoredExitinfo, GivesTheCallerAsTheBbsWroteHim)
{
    start_with(fixture(record().fixture));
    ASSERT_EQ(od_control.od_info_type, record().info_type);
    EXPECT_STREQ(od_control.user_name, "EDITH CLARKE");
    EXPECT_STREQ(od_control.user_location, "Howard County, MD");
    EXPECT_STREQ(od_control.system_last_caller, "GRACE HOPPER");
    EXPECT_EQ(od_control.system_calls, 123456);
    EXPECT_EQ(od_control.user_security, 300); // both bytes count
    EXPECT_EQ(od_control.user_numcalls, 212u);
    EXPECT_EQ(od_control.user_time_used, 30);
    EXPECT_EQ(od_control.user_screen_length, 24);
    record().expect_own_fields();
}

TEST_P(StoredExitinfo, IsWrittenBackAsItWas)
{
    const std::string stored = fixture(record().fixture);
    start_with(stored);
    _write_exitinfo();
    EXPECT_TRUE(read_file("EXITINFO.BBS") == stored) << "the record came back changed";
}

TEST_P(StoredExitinfo, ALockOutChangesTheSecurityLevelAlone)
{
    const std::string stored = fixture(record().fixture);
    start_with(stored);
    od_control.user_security = 0;
    _write_exitinfo();
    std::string locked_out = stored;
    locked_out[record().security_at] = locked_out[record().security_at + 1] = 0;
    EXPECT_TRUE(read_file("EXITINFO.BBS") == locked_out) << "not only the security changed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoredExitinfo, ::testing::ValuesIn(STORED_RECORDS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The kind by size ----

struct Size {
    size_t size;
    int8_t info_type;
};

void PrintTo(const Size& c, std::ostream* out)
{
    *out << c.size << " bytes";
}

class ExitinfoSize : public ExitinfoTest, public ::testing::WithParamInterface<Size> {};

// A file too small for the base record is not read and changes nothing.
TEST_P(ExitinfoSize, DecidesTheKind)
{
    std::string record(GetParam().size, '\0');
    c2pasc(record.data() + 241, 35, "Bob Exitinfo");
    start_with(record);
    EXPECT_EQ(od_control.od_info_type, GetParam().info_type);
    bool read = GetParam().info_type != DOOR_SYS_5;
    EXPECT_EQ(od_control.od_extended_info, read);
    EXPECT_STREQ(od_control.user_name, read ? "Bob Exitinfo" : "Alice Walker");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExitinfoSize,
                         ::testing::Values(Size{451, DOOR_SYS_5}, Size{452, 1}, Size{476, 1},
                                           Size{477, 8}, Size{644, 8}, Size{1492, 8}, Size{1493, 2},
                                           Size{2362, 2}, Size{2363, 11}, Size{3000, 11}),
                         [](const auto& info) { return std::to_string(info.param.size); });

// ---- Odd records ----

TEST_F(ExitinfoTest, RateOfTheBaseRecordIsTaken)
{
    std::string record(KIND1_SIZE, '\0');
    put_little_endian(record, 0, 38400, 2);
    start_with(record);
    EXPECT_EQ(od_control.baud, 38400u);
}

// A length byte beyond the capacity reads as an empty text, and goes back as length 0 with
// the characters left as they were.
TEST_F(ExitinfoTest, OverlongStringReadsAsEmpty)
{
    std::string record = pattern(KIND1_SIZE, kind1_fields(), 5, false);
    record[241] = char(200);
    start_with(record);
    EXPECT_STREQ(od_control.user_name, "");
    _write_exitinfo();
    std::string expected = record;
    expected[241] = 0;
    EXPECT_EQ(read_file("EXITINFO.BBS"), expected);
}

struct Attributes {
    size_t size;
    size_t attribute_at;
    size_t attrib2_at;
    uint8_t attribute;
    uint8_t attrib2;
    int ansi;
    int avatar;
};

void PrintTo(const Attributes& c, std::ostream* out)
{
    *out << c.size << "-byte record, attributes " << int(c.attribute) << " and " << int(c.attrib2);
}

class TerminalBits : public ExitinfoTest, public ::testing::WithParamInterface<Attributes> {};

TEST_P(TerminalBits, GiveAnsiAndAvatar)
{
    const Attributes& c = GetParam();
    std::string record(c.size, '\0');
    record[c.attribute_at] = char(c.attribute);
    record[c.attrib2_at] = char(c.attrib2);
    start_with(record);
    EXPECT_EQ(od_control.user_ansi != 0, c.ansi != 0);
    EXPECT_EQ(od_control.user_avatar != 0, c.avatar != 0);
}

INSTANTIATE_TEST_SUITE_P(Bits, TerminalBits,
                         ::testing::Values(Attributes{KIND1_SIZE, 360, 392, 0x08, 0x00, 1, 0},
                                           Attributes{KIND1_SIZE, 360, 392, 0xF7, 0xFD, 0, 0},
                                           Attributes{KIND1_SIZE, 360, 392, 0x00, 0x02, 0, 1},
                                           Attributes{KIND11_SIZE, 675, 676, 0x08, 0x02, 1, 1},
                                           Attributes{KIND11_SIZE, 675, 676, 0x00, 0x00, 0, 0}));

class DeepMenuStack : public ExitinfoTest, public ::testing::WithParamInterface<int> {};

// A menu stack deeper than the record's 20 slots is taken as full: 20 entries and the current
// menu, and the depth goes back as 20. Nothing outside the record or the member is touched.
TEST_P(DeepMenuStack, IsTakenAsFull)
{
    std::string record = pattern(KIND8_SIZE, kind8_fields(), 6, false);
    for (int i = 0; i < 20; ++i)
        record[455 + 9 * i] = char(i % 9);
    record[454] = char(GetParam());
    start_with(record);
    EXPECT_EQ(od_control.user_menustackpointer, 20);
    EXPECT_EQ(std::string(od_control.user_menustack[19]), record.substr(455 + 9 * 19 + 1, 19 % 9));
    EXPECT_EQ(std::string(od_control.user_menustack[20]), record.substr(636, uint8_t(record[635])));
    EXPECT_STREQ(od_control.user_menustack[21], "");
    _write_exitinfo();
    std::string expected = record;
    expected[454] = 20;
    EXPECT_EQ(read_file("EXITINFO.BBS"), expected);
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepMenuStack, ::testing::Values(21, 25, 255));

// A base record shorter than its 476 bytes reads zeros past the file's end, and is written
// back at its full length with the file's own bytes in front.
TEST_F(ExitinfoTest, ShortBaseRecordReadsZerosAndGrowsToItsKind)
{
    std::string record = pattern(460, kind1_fields(), 7, false);
    record[459] = 0; // the log-on password's length byte is the file's last
    start_with(record);
    ASSERT_EQ(od_control.od_info_type, EXITINFO_BASE);
    EXPECT_EQ(od_control.user_wantchat, 0);
    _write_exitinfo();
    EXPECT_EQ(read_file("EXITINFO.BBS"), record + std::string(KIND1_SIZE - 460, '\0'));
}

// The same for a menu-stack record of 500 bytes, two menus deep: the current menu lies past
// the end and reads as empty.
TEST_F(ExitinfoTest, ShortMenuStackRecordReadsZerosAndGrowsToItsKind)
{
    std::string record = pattern(500, kind8_fields(), 7, false);
    record[454] = 2;
    start_with(record);
    ASSERT_EQ(od_control.od_info_type, EXITINFO_MENUSTACK);
    EXPECT_EQ(od_control.user_wantchat, int8_t(record[453]));
    EXPECT_STREQ(od_control.user_menustack[2], "");
    _write_exitinfo();
    EXPECT_EQ(read_file("EXITINFO.BBS"), record + std::string(KIND8_SIZE - 500, '\0'));
}

// ---- EXITINFO.BBS and the text drop file ----

// The record takes over: the caller's name comes from it, and DOOR.SYS is left exactly as the
// BBS wrote it while EXITINFO.BBS is rewritten.
TEST_F(ExitinfoTest, RecordReplacesTheTextFileAsSource)
{
    boot_pc();
    std::string door_sys = fixture("DOOR52.SYS");
    write_file("door.sys", door_sys);
    std::string record = pattern(KIND11_SIZE, kind11_fields(), 8, false);
    c2pasc(record.data() + 241, 35, "Bob Exitinfo");
    write_file("exitinfo.bbs", record);
    start_door();
    EXPECT_EQ(od_control.od_info_type, EXITINFO_LARGE);
    EXPECT_STREQ(od_control.user_name, "Bob Exitinfo");
    od_control.user_security = 0;
    _write_exitinfo();
    _write_drop_file();
    EXPECT_EQ(read_file("door.sys"), door_sys);
    put_little_endian(record, 691, 0, 2);
    EXPECT_EQ(read_file("exitinfo.bbs"), record);
}

// Without EXITINFO.BBS the text drop file stays the source and is written back.
TEST_F(ExitinfoTest, NoRecordLeavesTheTextFileTheSource)
{
    boot_pc();
    write_file("DOOR.SYS", fixture("DOOR5.SYS"));
    start_door();
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_5);
    EXPECT_EQ(od_control.od_extended_info, 0);
}

// A file named by info_path leaves exitpath empty: EXITINFO.BBS is looked for in the current
// directory, not beside the named file.
TEST_F(ExitinfoTest, NamedDropFileLooksInTheCurrentDirectory)
{
    make_directory("node1");
    boot_pc();
    write_file("node1/DOOR.SYS", fixture("DOOR5.SYS"));
    write_file("node1/EXITINFO.BBS", std::string(KIND1_SIZE, '\0'));
    write_file("EXITINFO.BBS", std::string(KIND8_SIZE, '\0'));
    std::snprintf(od_control.info_path, sizeof od_control.info_path, "%s",
                  (directory / "node1/DOOR.SYS").c_str());
    start_door();
    EXPECT_EQ(od_control.od_info_type, EXITINFO_MENUSTACK);
}

// The record lies beside the drop file found in a BBS package's directory.
TEST_F(ExitinfoTest, RecordIsFoundBesideTheDropFile)
{
    make_directory("ra");
    boot_pc({"RA=" + (directory / "ra").string()});
    if (IsSkipped())
        return;
    write_file("ra/DOOR.SYS", fixture("DOOR5.SYS"));
    write_file("ra/EXITINFO.BBS", std::string(KIND2_SIZE, '\0'));
    start_door();
    EXPECT_EQ(od_control.od_info_type, EXITINFO_EXTENDED);
}

void supply_caller()
{
    od_control.od_info_type = DOOR_SYS_5;
}

// When the no-file hook supplies the caller, EXITINFO.BBS is still looked for.
TEST_F(ExitinfoTest, HookSuppliedCallerStillLooksForTheRecord)
{
    boot_pc();
    write_file("EXITINFO.BBS", std::string(KIND1_SIZE, '\0'));
    od_control.od_no_file_func = supply_caller;
    start_door();
    EXPECT_EQ(od_control.od_info_type, EXITINFO_BASE);
}

// ---- A rewrite that cannot finish ----

// No copy can be made beside the record (a directory the door may not write): it is rewritten
// in place. A copy that cannot be written (a full disk): the old record stays.
TEST_F(ExitinfoTest, ARewriteThatCannotUseACopyLosesNothing)
{
    std::string record = pattern(KIND11_SIZE, kind11_fields(), 9, false);
    for (NewFiles fault : {NewFiles::refused, NewFiles::on_full_disk}) {
        start_with(record);
        host->new_files = fault;
        od_control.user_security = 0;
        _write_exitinfo();
        std::string now = read_file("EXITINFO.BBS");
        EXPECT_EQ(now.size(), record.size());
        EXPECT_EQ(now == record, fault == NewFiles::on_full_disk);
        EXPECT_EQ(snapshot().size(), 2u) << "DOOR.SYS and EXITINFO.BBS, and nothing beside them";
    }
}

// ---- The primitives ----

TEST_F(ExitinfoTest, ShortReadChangesNoMember)
{
    boot_pc();
    write_file("SHORT.BBS", std::string(100, 'x'));
    std::snprintf(od_control.user_name, sizeof od_control.user_name, "Alice");
    vpc::DosFile* file = vpc::dos_fopen("SHORT.BBS", "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(_fsize(file), 100);
    EXPECT_FALSE(read_exitinfo_primitive(file, KIND1_SIZE));
    EXPECT_STREQ(od_control.user_name, "Alice");
    vpc::dos_fclose(file);
}

TEST_F(ExitinfoTest, FileSizeLeavesThePosition)
{
    boot_pc();
    write_file("FILE.BBS", std::string(700, 'x'));
    vpc::DosFile* file = vpc::dos_fopen("FILE.BBS", "rb");
    char buffer[10];
    vpc::dos_fread(buffer, 1, sizeof buffer, file);
    EXPECT_EQ(_fsize(file), 700);
    EXPECT_EQ(vpc::dos_ftell(file), 10);
    vpc::dos_fclose(file);
}

} // namespace

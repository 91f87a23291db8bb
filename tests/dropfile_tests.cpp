// The text drop files read at start-up through od_init and written back at exit: every format
// and form from sample files like those the BBS packages write, with upper- and lower-case
// names and CR LF or LF-only line ends, compared byte for byte with what the BBS must get.

#include "tests/dropfile_fixture.h"

#include <string>
#include <tuple>

using namespace drop_testing;
using testing_support::NewFiles;

namespace {

const std::string BROKEN_MESSAGE =
    "Critical Error [Lintel]: Unable to read door information (drop) file.\n\n";

class DropFileFormats : public DropFileTest {
protected:
    void start_with(const std::string& name, const std::string& content)
    {
        boot_pc();
        write_file(name, content);
        start_door();
    }
};

// ---- Read and written back unchanged ----

struct RoundTrip {
    const char* fixture;
    const char* stored_as;
    bool lf_only;
    int8_t info_type;
};

void PrintTo(const RoundTrip& c, std::ostream* out)
{
    *out << c.fixture << " as " << c.stored_as << (c.lf_only ? " with LF line ends" : "");
}

class DropFileRoundTrip : public DropFileFormats,
                          public ::testing::WithParamInterface<RoundTrip> {};

// Nothing changed during the session: the BBS gets its own file back, with CR LF line ends and
// under the name it used.
TEST_P(DropFileRoundTrip, WritesBackExactlyWhatWasRead)
{
    const RoundTrip& c = GetParam();
    std::string original = fixture(c.fixture);
    start_with(c.stored_as, c.lf_only ? lf_only(original) : original);
    ASSERT_EQ(od_control.od_info_type, c.info_type);
    _write_drop_file();
    EXPECT_EQ(read_file(c.stored_as), original);
    EXPECT_EQ(snapshot().size(), 1u) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DropFileRoundTrip,
    ::testing::Values(RoundTrip{"CHAIN.TXT", "CHAIN.TXT", false, CHAIN_TXT},
                      RoundTrip{"CHAIN.TXT", "chain.txt", true, CHAIN_TXT},
                      RoundTrip{"SFDOORS.DAT", "SFDOORS.DAT", false, SFDOORS_DAT},
                      RoundTrip{"SFDOORS.DAT", "sfdoors.dat", true, SFDOORS_DAT},
                      RoundTrip{"SFDOORS33.DAT", "SFDOORS.DAT", false, SFDOORS_DAT},
                      RoundTrip{"DOOR31.SYS", "DOOR.SYS", false, DOOR_SYS_31},
                      RoundTrip{"DOOR31.SYS", "door.sys", true, DOOR_SYS_31},
                      RoundTrip{"DOOR52.SYS", "DOOR.SYS", false, DOOR_SYS_52},
                      RoundTrip{"DOOR52.SYS", "Door.Sys", true, DOOR_SYS_52},
                      RoundTrip{"DOOR5.SYS", "DOOR.SYS", false, DOOR_SYS_5},
                      RoundTrip{"DOOR5.SYS", "door.sys", true, DOOR_SYS_5}),
    [](const auto& info) {
        return name_part(std::string(info.param.fixture) + "_as_" + info.param.stored_as +
                         (info.param.lf_only ? "_LF" : "_CRLF"));
    });

class ReadOnlyFormat : public DropFileFormats, public ::testing::WithParamInterface<const char*> {};

// DORINFOx.DEF and CALLINFO.BBS are never written back, not even with LF-only lines.
TEST_P(ReadOnlyFormat, IsNotWrittenBack)
{
    std::string content = lf_only(fixture(GetParam()));
    start_with(GetParam(), content);
    _write_drop_file();
    EXPECT_EQ(read_file(GetParam()), content);
    EXPECT_EQ(snapshot().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReadOnlyFormat, ::testing::Values("DORINFO1.DEF", "CALLINFO.BBS"),
                         [](const auto& info) { return name_part(info.param); });

// ---- The members of each format ----

TEST_F(DropFileFormats, ReadsDorinfo)
{
    start_with("DORINFO1.DEF", fixture("DORINFO1.DEF"));
    EXPECT_EQ(od_control.od_info_type, DORINFO_DEF);
    EXPECT_STREQ(od_control.system_name, "THE RIVERSIDE BBS");
    EXPECT_STREQ(od_control.sysop_name, "John Sysop");
    EXPECT_EQ(od_control.port, 1);
    EXPECT_EQ(od_control.baud, 19200u);
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
    EXPECT_STREQ(od_control.user_location, "Portland, Oregon");
    EXPECT_EQ(od_control.user_ansi, 1);
    EXPECT_EQ(od_control.user_security, 50);
    EXPECT_EQ(od_control.user_timelimit, 45);
}

TEST_F(DropFileFormats, ReadsChainTxt)
{
    start_with("CHAIN.TXT", fixture("CHAIN.TXT"));
    EXPECT_EQ(od_control.od_info_type, CHAIN_TXT);
    EXPECT_EQ(od_control.user_num, 17);
    EXPECT_STREQ(od_control.user_handle, "The Wanderer");
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
    EXPECT_EQ(od_control.user_sex, 'F');
    EXPECT_STREQ(od_control.user_lastdate, "03/14/94");
    EXPECT_EQ(od_control.user_screenwidth, 80);
    EXPECT_EQ(od_control.user_screen_length, 25);
    EXPECT_EQ(od_control.user_security, 100);
    EXPECT_EQ(od_control.user_ansi, 1);
    EXPECT_EQ(od_control.user_timelimit, 45); // 2700 seconds
    EXPECT_EQ(od_control.baud, 38400u);
    EXPECT_EQ(od_control.port, 1);
    EXPECT_STREQ(od_control.user_password, "Secret");
}

TEST_F(DropFileFormats, ReadsSfdoorsDat)
{
    start_with("SFDOORS.DAT", fixture("SFDOORS.DAT"));
    EXPECT_EQ(od_control.od_info_type, SFDOORS_DAT);
    EXPECT_EQ(od_control.user_num, 23);
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
    EXPECT_EQ(od_control.baud, 14400u);
    EXPECT_EQ(od_control.port, 0);
    EXPECT_EQ(od_control.user_timelimit, 60);
    EXPECT_EQ(od_control.user_ansi, 1);
    EXPECT_EQ(od_control.user_security, 50);
    EXPECT_EQ(od_control.user_uploads, 3u);
    EXPECT_EQ(od_control.user_downloads, 12u);
    EXPECT_STREQ(od_control.user_logintime, "12:34"); // 754 minutes after midnight
    EXPECT_EQ(od_control.sysop_next, 0);
    EXPECT_EQ(od_control.user_error_free, 1);
    EXPECT_EQ(od_control.user_msg_area, 2);
    EXPECT_EQ(od_control.user_file_area, 7);
    EXPECT_EQ(od_control.od_node, 1);
    EXPECT_EQ(od_control.user_todayk, 120u);
    EXPECT_EQ(od_control.user_upk, 400u);
    EXPECT_EQ(od_control.user_downk, 1600u);
    EXPECT_STREQ(od_control.user_homephone, "503-555-0123");
    EXPECT_STREQ(od_control.user_location, "Portland, Or");
}

TEST_F(DropFileFormats, ReadsDoorSys52)
{
    start_with("DOOR.SYS", fixture("DOOR52.SYS"));
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_52);
    EXPECT_EQ(od_control.port, 0);
    EXPECT_EQ(od_control.baud, 38400u);
    EXPECT_EQ(doorsys_lock, 0);
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
    EXPECT_STREQ(od_control.user_location, "Portland, OR"); // taken as it stands
    EXPECT_STREQ(od_control.user_password, "SECRET");
    EXPECT_EQ(od_control.user_security, 50);
    EXPECT_EQ(od_control.user_numcalls, 212u);
    EXPECT_EQ(od_control.user_timelimit, 45);
    EXPECT_EQ(od_control.user_ansi, 1);
    EXPECT_EQ(od_control.user_rip, 0);
    EXPECT_EQ(od_control.user_screen_length, 25);
    EXPECT_STREQ(od_control.user_subdate, "12/31/99");
    EXPECT_EQ(od_control.user_num, 17);
    EXPECT_EQ(od_control.user_todayk, 2048u);
    EXPECT_STREQ(od_control.user_birthday, "05/20/60");
    EXPECT_STREQ(od_control.sysop_name, "John Sysop");
    EXPECT_STREQ(od_control.user_handle, "Wanderer");
    EXPECT_STREQ(od_control.event_starttime, "02:00");
    EXPECT_EQ(od_control.user_error_free, 1);
    EXPECT_STREQ(od_control.user_logintime, "13:22");
    EXPECT_STREQ(od_control.user_lasttime, "21:05");
    EXPECT_EQ(od_control.user_upk, 512u);
    EXPECT_EQ(od_control.user_downk, 2048u);
    EXPECT_STREQ(od_control.user_comment, "Likes doors");
    EXPECT_EQ(od_control.user_messages, 33);
}

TEST_F(DropFileFormats, ReadsDoorSys5)
{
    start_with("DOOR.SYS", fixture("DOOR5.SYS"));
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_5);
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
    EXPECT_EQ(od_control.port, 0);
    EXPECT_EQ(od_control.baud, 38400u);
    EXPECT_EQ(od_control.user_timelimit, 45);
    EXPECT_EQ(od_control.user_ansi, 1);
}

TEST_F(DropFileFormats, ReadsCallinfoBbs)
{
    start_with("CALLINFO.BBS", fixture("CALLINFO.BBS"));
    EXPECT_EQ(od_control.od_info_type, CALLINFO_BBS);
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
    EXPECT_STREQ(od_control.user_location, "Portland, Or");
    EXPECT_EQ(od_control.user_security, 50);
    EXPECT_EQ(od_control.user_timelimit, 45);
    EXPECT_EQ(od_control.user_ansi, 1); // COLOR
    EXPECT_STREQ(od_control.user_password, "Secret");
    EXPECT_STREQ(od_control.user_homephone, "503-555-0123");
    EXPECT_EQ(od_control.user_screen_length, 25);
    EXPECT_EQ(od_control.port, 0);
    EXPECT_EQ(od_control.baud, 38400u);
}

// ---- What the session changed reaches the BBS ----

// Lines a BBS reads back carry the members at exit; every other line stays as it was. The
// seconds left count in whole minutes, a part minute cut; the caller here is the sysop and not
// a co-sysop (lines 12 and 13).
TEST_F(DropFileFormats, ChainTxtCarriesTheMinutesLeft)
{
    std::string original =
        with_lines(fixture("CHAIN.TXT"), {{12, "1"}, {13, "0"}, {16, "    3630.00"}});
    start_with("CHAIN.TXT", original);
    EXPECT_EQ(od_control.user_timelimit, 60);
    od_control.user_timelimit -= 12;
    od_control.user_security = 0;
    _write_drop_file();
    EXPECT_EQ(read_file("CHAIN.TXT"), with_lines(original, {{11, "0"}, {16, "    2880.00"}}));
}

// "KB" on line 20 is a caller at the sysop's keyboard, and line 15 then says not remote.
TEST_F(DropFileFormats, ChainTxtKeyboardSessionStaysLocal)
{
    std::string original = with_lines(fixture("CHAIN.TXT"), {{15, "0"}, {20, "KB"}});
    start_with("CHAIN.TXT", original);
    EXPECT_EQ(od_control.baud, 0u);
    _write_drop_file();
    EXPECT_EQ(read_file("CHAIN.TXT"), original);
}

struct WholeDay {
    const char* fixture;
    const char* stored_as;
    int line;
    const char* seconds;
};

void PrintTo(const WholeDay& c, std::ostream* out)
{
    *out << c.fixture << " line " << c.line << " = " << c.seconds;
}

class WholeDayLimit : public DropFileFormats, public ::testing::WithParamInterface<WholeDay> {};

// A whole day's limit in seconds does not fit 16 bits.
TEST_P(WholeDayLimit, InSecondsDoesNotOverflow)
{
    const WholeDay& c = GetParam();
    start_with(c.stored_as, fixture(c.fixture));
    od_control.user_timelimit = 1440;
    _write_drop_file();
    EXPECT_EQ(lines_of(read_file(c.stored_as)).at(c.line - 1), c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Formats, WholeDayLimit,
                         ::testing::Values(WholeDay{"CHAIN.TXT", "CHAIN.TXT", 16, "    86400.00"},
                                           WholeDay{"DOOR52.SYS", "DOOR.SYS", 18, "86400"}),
                         [](const auto& info) { return name_part(info.param.stored_as); });

struct DoorSysRate {
    const char* line5;
    uint32_t baud;
    uint8_t lock;
    const char* written;
};

void PrintTo(const DoorSysRate& c, std::ostream* out)
{
    *out << "line 5 = " << c.line5;
}

class DoorSysRateLine : public DropFileFormats,
                        public ::testing::WithParamInterface<DoorSysRate> {};

// "Y" is a modem locked at 19200, "N" one locked at the rate of line 2.
TEST_P(DoorSysRateLine, IsReadAndWrittenBackInItsOwnForm)
{
    const DoorSysRate& c = GetParam();
    std::string original = with_lines(fixture("DOOR52.SYS"), {{2, "57600"}, {5, c.line5}});
    start_with("DOOR.SYS", original);
    EXPECT_EQ(od_control.baud, c.baud);
    EXPECT_EQ(doorsys_lock, c.lock);
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR.SYS"), with_lines(original, {{5, c.written}}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DoorSysRateLine,
    ::testing::Values(DoorSysRate{"Y", 19200, 2, "Y"}, DoorSysRate{"y", 19200, 2, "Y"},
                      DoorSysRate{"N", 57600, 1, "N"}, DoorSysRate{"38400", 38400, 0, "38400"}),
    [](const auto& info) {
        return name_part(info.param.line5) + "_" + std::to_string(info.param.line5[0] == 'y');
    });

class DoorSysCom0 : public DropFileFormats, public ::testing::WithParamInterface<const char*> {};

// COM0: is a local session whatever lines 2 and 5 say, and it goes back as COM0:.
TEST_P(DoorSysCom0, IsLocal)
{
    std::string original = with_lines(fixture("DOOR52.SYS"), {{1, "COM0:"}, {5, GetParam()}});
    start_with("DOOR.SYS", original);
    EXPECT_EQ(od_control.port, -1);
    EXPECT_EQ(od_control.baud, 0u);
    _write_drop_file();
    EXPECT_EQ(lines_of(read_file("DOOR.SYS")).at(0), "COM0:");
}

INSTANTIATE_TEST_SUITE_P(Line5, DoorSysCom0, ::testing::Values("38400", "Y", "N"),
                         [](const auto& info) { return name_part(info.param); });

// COM0 on line 4 of DORINFOx.DEF is a local session, whatever rate line 5 gives.
TEST_F(DropFileFormats, DorinfoCom0IsLocal)
{
    start_with("DORINFO1.DEF", with_lines(fixture("DORINFO1.DEF"), {{4, "COM0"}}));
    EXPECT_EQ(od_control.port, -1);
    EXPECT_EQ(od_control.baud, 0u);
}

struct Graphics {
    const char* line20;
    int rip;
    int ansi;
    const char* written;
};

void PrintTo(const Graphics& c, std::ostream* out)
{
    *out << "line 20 = " << c.line20;
}

class DoorSysGraphics : public DropFileFormats, public ::testing::WithParamInterface<Graphics> {};

TEST_P(DoorSysGraphics, SetsRipAndAnsi)
{
    const Graphics& c = GetParam();
    std::string original = with_lines(fixture("DOOR31.SYS"), {{20, c.line20}});
    start_with("DOOR.SYS", original);
    EXPECT_EQ(od_control.user_rip, c.rip);
    EXPECT_EQ(od_control.user_ansi, c.ansi);
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR.SYS"), with_lines(original, {{20, c.written}}));
}

INSTANTIATE_TEST_SUITE_P(Line20, DoorSysGraphics,
                         ::testing::Values(Graphics{"RIP", 1, 1, "RIP"},
                                           Graphics{"rip", 1, 1, "RIP"}, Graphics{"GR", 0, 1, "GR"},
                                           Graphics{"NG", 0, 0, "NG"},
                                           Graphics{"RIPX", 0, 0, "NG"}),
                         [](const auto& info) {
                             return name_part(info.param.line20) + "_" + std::to_string(info.index);
                         });

// A conference list run on over lines 23a and 23b: they are not counted, and not written back.
TEST_F(DropFileFormats, DoorSysDropsConferenceContinuationLines)
{
    std::string original = fixture("DOOR52.SYS");
    std::vector<std::string> lines = lines_of(original);
    lines.insert(lines.begin() + 23, {"5,6,7,8", "9,10"});
    start_with("DOOR.SYS", dos_text(lines));
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_52);
    EXPECT_STREQ(od_control.user_subdate, "12/31/99");
    EXPECT_EQ(od_control.user_messages, 33);
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR.SYS"), original);
}

// Lines 32 to 45 are there but the file ends before line 52: the 31-line form, written back
// with 31 lines, though the members of lines 32 to 45 were taken.
TEST_F(DropFileFormats, DoorSys45LinesIsWrittenBackWith31)
{
    std::string original = fixture("DOOR45.SYS");
    start_with("DOOR.SYS", original);
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_31);
    EXPECT_STREQ(od_control.user_birthday, "05/20/60");
    EXPECT_STREQ(od_control.sysop_name, "John Sysop");
    EXPECT_STREQ(od_control.user_handle, "Wanderer");
    EXPECT_STREQ(od_control.event_starttime, "02:00");
    EXPECT_EQ(od_control.user_error_free, 1);
    EXPECT_STREQ(od_control.user_logintime, "13:22");
    EXPECT_STREQ(od_control.user_lasttime, "21:05");
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR.SYS"), first_lines(original, 31));
}

// The 52-line form turns the names to capitals on lines 10 and 36, and the members with them.
TEST_F(DropFileFormats, DoorSysCarriesTheSessionsChanges)
{
    std::string original = fixture("DOOR52.SYS");
    start_with("DOOR.SYS", original);
    od_control.user_security = 0;
    od_control.user_timelimit = 30;
    od_control.user_ansi = 0;
    od_control.user_error_free = 0;
    od_control.user_messages = 34;
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR.SYS"),
              with_lines(original,
                         {{15, "0"}, {18, "1800"}, {19, "30"}, {20, "NG"}, {38, "N"}, {52, "34"}}));
    EXPECT_STREQ(od_control.user_name, "ALICE WALKER");
    EXPECT_STREQ(od_control.user_handle, "WANDERER");
}

// Written back after a local session, the 5-line form is read again as one.
TEST_F(DropFileFormats, DoorSys5LocalSessionStaysLocal)
{
    start_with("DOOR.SYS", fixture("DOOR5.SYS"));
    od_control.baud = 0;
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR.SYS"), dos_text({"Alice Walker", "-1", "0", "45", "G"}));
    od_control.baud = 38400;
    ASSERT_TRUE(_read_drop_file());
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_5);
    EXPECT_EQ(od_control.baud, 0u);
}

// ---- Long lines ----

class LongStoredLine : public DropFileFormats, public ::testing::WithParamInterface<size_t> {};

// A stored line of any length goes back whole, and the next line is still the next line.
TEST_P(LongStoredLine, TravelsWhole)
{
    std::string long_line(GetParam(), 'x');
    for (size_t i = 0; i < long_line.size(); i += 10)
        long_line[i] = char('0' + i / 10 % 10);
    std::string original = with_lines(fixture("CHAIN.TXT"), {{17, long_line}});
    start_with("CHAIN.TXT", original);
    EXPECT_EQ(od_control.baud, 38400u) << "line 20 is still line 20";
    _write_drop_file();
    EXPECT_EQ(read_file("CHAIN.TXT"), original);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongStoredLine,
                         ::testing::Values(78u, 79u, 80u, 100u, 300u, 5000u, 100000u));

// A line longer than the door's far heap can hold ends start-up with the memory message;
// no file is touched.
TEST_F(DropFileFormats, LineBeyondTheFarHeapEndsStartUp)
{
    boot_pc();
    write_file("CHAIN.TXT", with_lines(fixture("CHAIN.TXT"), {{17, std::string(700000, 'x')}}));
    auto before = snapshot();
    od_control.od_errorlevel[1] = 3;
    EXPECT_EQ(run_until_exit([] { od_init(); }), 3);
    EXPECT_EQ(host->stdout_text, "Critical Error [Lintel]: Not enough memory.\n\n");
    EXPECT_EQ(snapshot(), before);
}

// A value line longer than any member is cut to the member's width; the rest of it is not
// taken for the next line.
TEST_F(DropFileFormats, LongValueLineIsCutToItsWidth)
{
    std::string name = "Alice " + std::string(400, 'w');
    start_with("CHAIN.TXT", with_lines(fixture("CHAIN.TXT"), {{3, name}}));
    EXPECT_EQ(std::string(od_control.user_name), "Alice W" + std::string(27, 'w'));
    EXPECT_EQ(od_control.user_sex, 'F');
}

// ---- A rewrite that cannot finish ----

struct RewriteFault {
    const char* name;
    NewFiles new_files;
    bool rewritten;
    const char* why; // what the sysop is told on standard error; null for nothing
};

void PrintTo(const RewriteFault& c, std::ostream* out)
{
    *out << c.name;
}

class DropFileRewriteFault : public DropFileFormats,
                             public ::testing::WithParamInterface<RewriteFault> {};

// No copy can be made beside the drop file (a directory the door may not write): the file
// itself is rewritten, and cut where its shorter new content ends. A copy that cannot be
// written (a full disk): the BBS's file stays as it was, and the sysop is told in one line.
// Nothing is left beside it either way.
TEST_P(DropFileRewriteFault, TheDropFileIsWholeOldOrWholeNew)
{
    std::string original = fixture("DOOR45.SYS");
    start_with("DOOR.SYS", original);
    host->new_files = GetParam().new_files;
    host->stderr_text.clear();
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR.SYS"), GetParam().rewritten ? first_lines(original, 31) : original);
    EXPECT_EQ(snapshot().size(), 1u);
    std::string told = GetParam().why
                           ? "Lintel: cannot rewrite " + (directory / "DOOR.SYS").string() + ": " +
                                 GetParam().why + " (left as the BBS wrote it)\n"
                           : "";
    EXPECT_EQ(host->stderr_text, told);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DropFileRewriteFault,
    ::testing::Values(
        RewriteFault{"DirectoryNotWritable", NewFiles::refused, true, nullptr},
        RewriteFault{"CopyWithoutTheOldOwner", NewFiles::without_old_access, true, nullptr},
        RewriteFault{"DiskFull", NewFiles::on_full_disk, false, "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every file the door writes back at exit (each text drop file, and each kind of EXITINFO.BBS
// record beside the DOOR.SYS it takes the place of) through every way its rewrite can go. The
// content is the same whichever way: the one a copy carries when nothing stands in its way.
struct WrittenBack {
    const char* name;
    const char* fixture;
    const char* stored_as;
    const char* exitinfo; // the record beside it, or null
};

struct RewriteWay {
    const char* name;
    NewFiles new_files;
    bool rewritten;
};

void PrintTo(const WrittenBack& c, std::ostream* out)
{
    *out << c.name;
}

void PrintTo(const RewriteWay& c, std::ostream* out)
{
    *out << c.name;
}

const WrittenBack WRITTEN_BACK[] = {
    {"ChainTxt", "CHAIN.TXT", "CHAIN.TXT", nullptr},
    {"SfdoorsDat", "SFDOORS.DAT", "SFDOORS.DAT", nullptr},
    {"DoorSys31", "DOOR31.SYS", "DOOR.SYS", nullptr},
    {"DoorSys52", "DOOR52.SYS", "DOOR.SYS", nullptr},
    {"DoorSys5", "DOOR5.SYS", "DOOR.SYS", nullptr},
    {"Exitinfo1", "DOOR5.SYS", "DOOR.SYS", "EXITINFO1.BBS"},
    {"Exitinfo2", "DOOR5.SYS", "DOOR.SYS", "EXITINFO2.BBS"},
    {"Exitinfo8", "DOOR5.SYS", "DOOR.SYS", "EXITINFO8.BBS"},
    {"Exitinfo11", "DOOR5.SYS", "DOOR.SYS", "EXITINFO11.BBS"},
};

const RewriteWay REWRITE_WAYS[] = {
    {"CopyUsed", NewFiles::made, true},
    {"CopyRefused", NewFiles::refused, true},
    {"CopyWithoutTheOldOwner", NewFiles::without_old_access, true},
    {"DiskFull", NewFiles::on_full_disk, false},
};

class DropFileWriteBack
    : public DropFileFormats,
      public ::testing::WithParamInterface<std::tuple<WrittenBack, RewriteWay>> {
protected:
    const WrittenBack& file() const { return std::get<0>(GetParam()); }
    std::string target() const { return file().exitinfo ? "EXITINFO.BBS" : file().stored_as; }

    // A session the sysop locks out and takes five minutes from, ended with its files written
    // back as `new_files` lets them be. Answers what the file held before.
    std::string lock_out(NewFiles new_files)
    {
        reload();
        boot_pc();
        write_file(file().stored_as, fixture(file().fixture));
        if (file().exitinfo)
            write_file("EXITINFO.BBS", fixture(file().exitinfo));
        start_door();
        std::string before = read_file(target());
        host->new_files = new_files;
        od_control.user_security = 0;
        od_control.user_timelimit = int16_t(od_control.user_timelimit - 5);
        EXPECT_EQ(run_until_exit([] { od_exit(2, FALSE); }), 2);
        return before;
    }
};

TEST_P(DropFileWriteBack, TheFileIsWholeOldOrWholeNew)
{
    const RewriteWay& way = std::get<1>(GetParam());
    std::string original = lock_out(NewFiles::made);
    std::string through_a_copy = read_file(target());
    ASSERT_NE(through_a_copy, original) << "the session changed nothing the file holds";
    lock_out(way.new_files);
    EXPECT_TRUE(read_file(target()) == (way.rewritten ? through_a_copy : original));
    EXPECT_EQ(snapshot().size(), file().exitinfo ? 2u : 1u) << "something was left beside it";
}

INSTANTIATE_TEST_SUITE_P(FilesAndWays, DropFileWriteBack,
                         ::testing::Combine(::testing::ValuesIn(WRITTEN_BACK),
                                            ::testing::ValuesIn(REWRITE_WAYS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A drop file the BBS took away during the session is not made anew.
TEST_F(DropFileFormats, VanishedFileIsNotRecreated)
{
    start_with("CHAIN.TXT", fixture("CHAIN.TXT"));
    std::filesystem::remove(directory / "CHAIN.TXT");
    _write_drop_file();
    EXPECT_TRUE(snapshot().empty());
}

// ---- A file too short for its format ----

struct Broken {
    const char* name;
    std::string content;
};

void PrintTo(const Broken& c, std::ostream* out)
{
    *out << c.name;
}

class BrokenDropFile : public DropFileFormats, public ::testing::WithParamInterface<Broken> {};

// The sysop sees why the door did not start, the BBS gets the start-up errorlevel, and no
// file has been touched.
TEST_P(BrokenDropFile, EndsStartUpWithTheCriticalError)
{
    boot_pc();
    write_file(GetParam().name, GetParam().content);
    auto before = snapshot();
    od_control.od_errorlevel[1] = 7;
    EXPECT_EQ(run_until_exit([] { od_init(); }), 7);
    EXPECT_EQ(host->stdout_text, BROKEN_MESSAGE);
    EXPECT_EQ(od_control.od_info_type, NO_DROP_FILE);
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    MissingLine, BrokenDropFile,
    ::testing::Values(Broken{"DORINFO1.DEF", first_lines(fixture("DORINFO1.DEF"), 11)},
                      Broken{"CHAIN.TXT", first_lines(fixture("CHAIN.TXT"), 29)},
                      Broken{"SFDOORS.DAT", first_lines(fixture("SFDOORS.DAT"), 31)},
                      Broken{"DOOR.SYS", first_lines(fixture("DOOR31.SYS"), 30)},
                      Broken{"DOOR.SYS", first_lines(fixture("DOOR5.SYS"), 4)},
                      Broken{"DOOR.SYS", ""},
                      Broken{"CALLINFO.BBS", first_lines(fixture("CALLINFO.BBS"), 30)}),
    [](const auto& info) {
        return name_part(info.param.name) + "_" +
               std::to_string(lines_of(info.param.content).size());
    });

// What was read before the missing line stays read.
TEST_F(DropFileFormats, MembersReadBeforeTheMissingLineKeepTheirValues)
{
    boot_pc();
    write_file("DORINFO1.DEF", first_lines(fixture("DORINFO1.DEF"), 11));
    run_until_exit([] { od_init(); });
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
    EXPECT_EQ(od_control.user_security, 50);
}

} // namespace

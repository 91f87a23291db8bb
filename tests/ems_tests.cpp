// The expanded-memory manager: its device, its settings, and INT 67h with the answers a LIM
// manager gives, the page frame and the page map.

#include "tests/support/door_test.h"

#include "vpc/cpu.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/ems.h"
#include "vpc/machine.h"

#include <cstring>

using namespace testing_support;

namespace {

// Every test calls start() first, since it boots the machine that the interrupt helpers then act
// on. The static helpers keep no state: a test passes handles on itself.
class Ems : public DoorTest {
protected:
    // The version is two hex digits, major then minor, so 0x40 is 4.0.
    ScriptedHost& start(unsigned pages = 256, uint8_t version = 0x40)
    {
        vpc::Settings settings;
        settings.ems_pages = pages;
        settings.ems_version = version;
        return boot({}, settings);
    }

    // AX holds the function in its high byte and a subfunction or physical page in its low byte.
    // The whole register set comes back because the status is in AH while results may be in AL, BX
    // or DX. Calls that need segment registers, SI or DI have to fill their own Regs.
    static vpc::Regs ems(uint16_t ax, uint16_t bx = 0, uint16_t dx = 0)
    {
        vpc::Regs r;
        r.ax = ax;
        r.bx = bx;
        r.dx = dx;
        vpc::int86(vpc::EMS_INTERRUPT, r);
        return r;
    }

    static vpc::Regs dos(uint16_t ax, uint16_t bx)
    {
        vpc::Regs r;
        r.ax = ax;
        r.bx = bx;
        vpc::int86(vpc::DOS_INTERRUPT, r);
        return r;
    }

    // A failed allocation is reported with EXPECT, as ASSERT cannot be used in a function that
    // returns a value. The test then goes on with whatever DX held.
    static uint16_t allocate(uint16_t pages)
    {
        vpc::Regs r = ems(0x4300, pages);
        EXPECT_EQ(r.ah(), vpc::EMS_OK);
        return r.dx;
    }

    // The offset must fit 16 bits: page 3 starts at 3 * 16384 = 49152, while page 4 would wrap
    // round to 0. Valid arguments are therefore 0 to 3.
    static uint8_t* frame(int physical)
    {
        return vpc::far_pointer(vpc::EMS_PAGE_FRAME, uint16_t(physical * vpc::EMS_PAGE_SIZE));
    }
};

TEST_F(Ems, TheDeviceOpensWhereverItIsNamedWhenAManagerIsLoaded)
{
    start();
    for (const char* name : {"EMMXXXX0", "emmxxxx0", "C:\\DEV\\EMMXXXX0", "C:EMMXXXX0.SYS"}) {
        int handle = -1;
        ASSERT_EQ(vpc::dos_open(name, vpc::OPEN_READ, handle), 0) << name;
        // 4400h asks for device information and 4407h for output status, where FFh in AL means
        // ready. Programs commonly use this pair to detect a manager.
        vpc::Regs r = dos(0x4400, uint16_t(handle));
        EXPECT_FALSE(r.carry);
        EXPECT_TRUE(r.dx & vpc::DEVICE_INFO_IS_DEVICE) << name;
        r = dos(0x4407, uint16_t(handle));
        EXPECT_FALSE(r.carry);
        EXPECT_EQ(r.al(), 0xFF) << name;
        EXPECT_EQ(vpc::dos_close(handle), 0);
    }
}

TEST_F(Ems, WithoutAManagerThereIsNoDeviceAndEveryCallFails)
{
    // Zero pages means that no manager is loaded.
    start(0);
    int handle = -1;
    EXPECT_EQ(vpc::dos_open("EMMXXXX0", vpc::OPEN_READ, handle), vpc::DOS_ERR_FILE_NOT_FOUND);
    EXPECT_FALSE(vpc::ems_present());
    EXPECT_EQ(ems(0x4000).ah(), vpc::EMS_NOT_PRESENT);
    EXPECT_EQ(ems(0x4300, 1).ah(), vpc::EMS_NOT_PRESENT);
}

TEST_F(Ems, FilesAndTheConsoleTellThemselvesApart)
{
    start();
    write_file("DOOR.SYS", "x");
    int handle = -1;
    ASSERT_EQ(vpc::dos_open("DOOR.SYS", vpc::OPEN_READ, handle), 0);
    vpc::Regs r = dos(0x4400, uint16_t(handle));
    EXPECT_FALSE(r.dx & vpc::DEVICE_INFO_IS_DEVICE);
    // For a file the low six bits give the drive, counted from 0 for A:, so C: is 2.
    EXPECT_EQ(r.dx & 0x3F, 2); // drive C:
    // A plain file also reports ready, so 4407h alone cannot tell it from the manager's device;
    // the device bit from 4400h does.
    EXPECT_EQ(dos(0x4407, uint16_t(handle)).al(), 0xFF);
    r = dos(0x4400, vpc::STDOUT_HANDLE);
    EXPECT_TRUE(r.dx & vpc::DEVICE_INFO_IS_DEVICE);
    r = dos(0x4400, 17); // not open
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, vpc::DOS_ERR_INVALID_HANDLE);
    r = dos(0x4401, vpc::STDOUT_HANDLE); // set device information: not offered
    EXPECT_TRUE(r.carry);
}

// For a refused value, pages and version are not compared, and the zeros in those rows are only
// fillers.
struct EmsSettingCase {
    const char* value;
    bool usable;
    unsigned pages;
    uint8_t version;
};

TEST(EmsSettings, PagesAndAnOptionalVersion)
{
    // A version needs one digit on each side of the point, so "3", "3.x" and "3.20" are refused,
    // and so is 0.9. Without a version the result is 0x40. A page count of 0 is usable even with a
    // version after it.
    const EmsSettingCase cases[] = {
        {"64", true, 64, 0x40},         {"64:3.0", true, 64, 0x30}, {"0:3.2", true, 0, 0x32},
        {"2048:4.0", true, 2048, 0x40}, {"64:3", false, 0, 0},      {"64:3.x", false, 0, 0},
        {"64:", false, 0, 0},           {":3.2", false, 0, 0},      {"64:0.9", false, 0, 0},
        {"64:3.20", false, 0, 0},
    };
    for (const EmsSettingCase& c : cases) {
        // Fresh settings for each case keep a value read earlier from making a later case pass.
        vpc::Settings settings;
        std::string error;
        bool usable = vpc::read_settings({std::string("VPC_EMS=") + c.value}, settings, error);
        EXPECT_EQ(usable, c.usable) << c.value;
        if (usable) {
            EXPECT_EQ(settings.ems_pages, c.pages) << c.value;
            EXPECT_EQ(settings.ems_version, c.version) << c.value;
        }
    }
}

TEST_F(Ems, StatusFrameCountsAndVersion)
{
    // Both values differ from the defaults of start(), so the answers below must come from the
    // settings.
    start(64, 0x32);
    EXPECT_EQ(ems(0x4000).ah(), vpc::EMS_OK);
    vpc::Regs r = ems(0x4100);
    EXPECT_EQ(r.ah(), vpc::EMS_OK);
    EXPECT_EQ(r.bx, vpc::EMS_PAGE_FRAME);
    r = ems(0x4200);
    // BX is the number of free pages and DX the total; they agree while nothing is allocated.
    EXPECT_EQ(r.bx, 64);
    EXPECT_EQ(r.dx, 64);
    r = ems(0x4600);
    EXPECT_EQ(r.ah(), vpc::EMS_OK);
    EXPECT_EQ(r.al(), 0x32);
    EXPECT_EQ(ems(0x5000).ah(), vpc::EMS_INVALID_FUNCTION);
    // An unknown subfunction of 4Eh gets the same status as an unknown function.
    EXPECT_EQ(ems(0x4E07).ah(), vpc::EMS_INVALID_FUNCTION);
}

struct AllocationCase {
    uint16_t pages;
    uint8_t status;
};

TEST_F(Ems, AllocationAnswersAsALimManagerDoes)
{
    start(256);
    allocate(200);
    // With 200 of 256 pages taken, 56 are free: 257 exceeds the total, 57 only the free count, and
    // 56 fits exactly. The successful case has to stay last because it uses up the pool.
    const AllocationCase cases[] = {
        {0, vpc::EMS_ZERO_PAGES},
        {257, vpc::EMS_NOT_ENOUGH_TOTAL},
        {57, vpc::EMS_NOT_ENOUGH_FREE},
        {56, vpc::EMS_OK},
    };
    for (const AllocationCase& c : cases)
        EXPECT_EQ(ems(0x4300, c.pages).ah(), c.status) << c.pages;
    // Reaching exactly 0 also shows that the refused requests took no pages.
    EXPECT_EQ(ems(0x4200).bx, 0);
}

TEST_F(Ems, MappedPagesKeepWhatWasWrittenInTheFrame)
{
    start();
    uint16_t first = allocate(3), second = allocate(1);
    // All three logical pages pass through physical page 0, so each mapping pushes out the one
    // before. Pages 0, 1 and 2 end up holding 'a', 'b' and 'c'.
    for (uint16_t page = 0; page < 3; ++page) {
        ASSERT_EQ(ems(0x4400, page, first).ah(), vpc::EMS_OK);
        std::memset(frame(0), 'a' + page, vpc::EMS_PAGE_SIZE);
    }
    ASSERT_EQ(ems(0x4401, 0, second).ah(), vpc::EMS_OK);
    std::memset(frame(1), 'z', vpc::EMS_PAGE_SIZE);
    // Page 1 was written through physical page 0 and is now read through 3, so its content must
    // follow the logical page and not the place in the frame.
    ASSERT_EQ(ems(0x4403, 1, first).ah(), vpc::EMS_OK);
    ASSERT_EQ(ems(0x4400, 0, first).ah(), vpc::EMS_OK);
    EXPECT_EQ(frame(3)[0], 'b');
    EXPECT_EQ(frame(3)[vpc::EMS_PAGE_SIZE - 1], 'b');
    EXPECT_EQ(frame(0)[100], 'a');
    EXPECT_EQ(frame(1)[100], 'z');
    ASSERT_EQ(ems(0x4400, 2, first).ah(), vpc::EMS_OK);
    EXPECT_EQ(frame(0)[100], 'c');
    // A page mapped a second time shows what was written where it is already mapped.
    std::memset(frame(0), 'q', vpc::EMS_PAGE_SIZE);
    // Logical page 2 is now at physical pages 0 and 2 together, and both must show the 'q' bytes.
    ASSERT_EQ(ems(0x4402, 2, first).ah(), vpc::EMS_OK);
    EXPECT_EQ(frame(2)[100], 'q');
}

struct MapCase {
    const char* what;
    uint8_t physical;
    uint16_t logical;
    // The handle is known only when the test runs, so the table carries a flag and the loop makes
    // an unknown handle by adding 1.
    bool bad_handle;
    uint8_t status;
};

TEST_F(Ems, MappingRefusesWhatIsNotThere)
{
    start();
    uint16_t handle = allocate(3);
    const MapCase cases[] = {
        {"unknown handle", 0, 0, true, vpc::EMS_INVALID_HANDLE},
        {"logical page past the handle's", 0, 3, false, vpc::EMS_LOGICAL_RANGE},
        {"physical page past the frame", 4, 0, false, vpc::EMS_PHYSICAL_RANGE},
        {"the last page of both", 3, 2, false, vpc::EMS_OK},
    };
    for (const MapCase& c : cases) {
        uint16_t h = c.bad_handle ? uint16_t(handle + 1) : handle;
        EXPECT_EQ(ems(uint16_t(0x4400 | c.physical), c.logical, h).ah(), c.status) << c.what;
    }
}

TEST_F(Ems, ABusyManagerAnswers82hUntilItIsFree)
{
    start();
    uint16_t handle = allocate(1);
    // The next two calls are answered busy, whatever their function. The refused 4500h must not
    // release the handle, or the final mapping would fail.
    vpc::ems_busy_for(2);
    EXPECT_EQ(ems(0x4400, 0, handle).ah(), vpc::EMS_BUSY);
    EXPECT_EQ(ems(0x4500, 0, handle).ah(), vpc::EMS_BUSY);
    EXPECT_EQ(ems(0x4400, 0, handle).ah(), vpc::EMS_OK);
}

TEST_F(Ems, ReleasedPagesGoBackAndTheHandleIsGone)
{
    start(256);
    uint16_t handle = allocate(10);
    EXPECT_EQ(ems(0x4200).bx, 246);
    EXPECT_EQ(ems(0x4500, 0, handle).ah(), vpc::EMS_OK);
    EXPECT_EQ(ems(0x4200).bx, 256);
    EXPECT_EQ(ems(0x4500, 0, handle).ah(), vpc::EMS_INVALID_HANDLE);
    EXPECT_EQ(ems(0x4400, 0, handle).ah(), vpc::EMS_INVALID_HANDLE);
}

// Pages that come back to the manager are blank for the next handle that gets them.
TEST_F(Ems, AReleasedPageComesBlankToTheNextHandle)
{
    // The pool is just as large as the allocation, so the second handle must receive the very
    // pages that the first one filled.
    start(4);
    uint16_t handle = allocate(4);
    for (uint16_t page = 0; page < 4; ++page) {
        ASSERT_EQ(ems(0x4400, page, handle).ah(), vpc::EMS_OK);
        std::memset(frame(0), 'x', vpc::EMS_PAGE_SIZE);
    }
    // Page 3 is still mapped in the frame at this point, so the release is tested with a page in
    // use there too.
    ASSERT_EQ(ems(0x4500, 0, handle).ah(), vpc::EMS_OK);
    handle = allocate(4);
    for (uint16_t page = 0; page < 4; ++page) {
        ASSERT_EQ(ems(0x4400, page, handle).ah(), vpc::EMS_OK);
        EXPECT_EQ(frame(0)[0], 0) << page;
        EXPECT_EQ(frame(0)[vpc::EMS_PAGE_SIZE - 1], 0) << page;
    }
}

TEST_F(Ems, ThePageMapIsSavedAndSetAgain)
{
    start();
    uint16_t handle = allocate(2);
    // Two paragraphs are 32 bytes, room for two page maps of 16 bytes each, at offsets 0 and 16.
    uint16_t paragraphs = 2, buffer = 0;
    ASSERT_EQ(vpc::dos_allocate(paragraphs, buffer), 0);
    EXPECT_EQ(ems(0x4E03).al(), 16);

    ASSERT_EQ(ems(0x4400, 0, handle).ah(), vpc::EMS_OK);
    frame(0)[0] = 'A';
    vpc::Regs r;
    r.ax = 0x4E00;
    r.es = buffer;
    vpc::int86(vpc::EMS_INTERRUPT, r); // save into buffer:0
    ASSERT_EQ(r.ah(), vpc::EMS_OK);
    ASSERT_EQ(ems(0x4400, 1, handle).ah(), vpc::EMS_OK);
    frame(0)[0] = 'B';

    // 4E02h stores the current map at ES:DI and then sets the one at DS:SI. SI stays 0 from the
    // fresh Regs, which picks the map saved first, with logical page 0 showing 'A'.
    r = vpc::Regs{};
    r.ax = 0x4E02;
    r.ds = buffer;
    r.es = buffer;
    r.di = 16;
    vpc::int86(vpc::EMS_INTERRUPT, r); // the current map to buffer:16, the saved one back
    ASSERT_EQ(r.ah(), vpc::EMS_OK);
    EXPECT_EQ(frame(0)[0], 'A');

    r = vpc::Regs{};
    r.ax = 0x4E01;
    r.ds = buffer;
    // Offset 16 holds the map stored by the exchange, in which logical page 1 with its 'B' was in
    // the frame.
    r.si = 16;
    vpc::int86(vpc::EMS_INTERRUPT, r);
    ASSERT_EQ(r.ah(), vpc::EMS_OK);
    EXPECT_EQ(frame(0)[0], 'B');

    vpc::poke_word(buffer, 16, 0x1234); // a handle that does not exist
    // AX is loaded again because the last answer overwrote it; DS and SI still point at the map
    // that was just spoiled.
    r.ax = 0x4E01;
    vpc::int86(vpc::EMS_INTERRUPT, r);
    EXPECT_EQ(r.ah(), vpc::EMS_MAP_CORRUPTED);
    // A refused map leaves the current mapping in place.
    EXPECT_EQ(frame(0)[0], 'B');
}

} // namespace

// INT 67h: a LIM expanded-memory manager with its 64 KiB page frame at D000h and 16 KiB logical
// pages held in host memory, and its device EMMXXXX0 by which programs find it. VPC_EMS sets the
// page count (0: no manager) and the version the manager reports.
#pragma once

#include <cstdint>

namespace vpc {

constexpr uint16_t EMS_PAGE_FRAME = 0xD000;
constexpr uint16_t EMS_PAGE_SIZE = 0x4000;
constexpr int EMS_PHYSICAL_PAGES = 4;
constexpr const char* EMS_DEVICE_NAME = "EMMXXXX0";

constexpr uint8_t EMS_OK = 0x00;
constexpr uint8_t EMS_NOT_PRESENT = 0x80; // what a missing manager leaves in AH
constexpr uint8_t EMS_BUSY = 0x82;        // the manager is inside another call
constexpr uint8_t EMS_INVALID_HANDLE = 0x83;
constexpr uint8_t EMS_INVALID_FUNCTION = 0x84;
constexpr uint8_t EMS_NO_MORE_HANDLES = 0x85;
constexpr uint8_t EMS_NOT_ENOUGH_TOTAL = 0x87; // more pages than the manager has at all
constexpr uint8_t EMS_NOT_ENOUGH_FREE = 0x88;  // more pages than are unallocated
constexpr uint8_t EMS_ZERO_PAGES = 0x89;
constexpr uint8_t EMS_LOGICAL_RANGE = 0x8A;
constexpr uint8_t EMS_PHYSICAL_RANGE = 0x8B;
constexpr uint8_t EMS_MAP_CORRUPTED = 0xA3; // a page-map array that cannot be set

void ems_service(struct Regs& r); // INT 67h dispatcher
bool ems_present();               // a manager is loaded: its device opens
// The manager answers EMS_BUSY to the next `calls` map and release calls, as one does while a
// resident program is inside it; a careful caller repeats them.
void ems_busy_for(unsigned calls);

} // namespace vpc

// Layouts of the station memory structures that the library reads over the
// bus (memory reads of the bus message) and the station simulator lays out:
//
//   station object "TLQRS01"   512 bytes: where the chains below begin
//   access counts              header 128, records of 32, item descriptors
//                              of 32, block descriptors of 64 bytes
//   custom block programs      count block 256, table block 256 (a pointer
//                              table of u32 addresses), program descriptors
//                              of 128, error logs of 288 bytes (16 entries
//                              of 12 bytes from 0x10)
//
// All integers little-endian; texts zero-padded, without a terminator when
// they fill their field. Addresses are station addresses (u32).
#ifndef VRL_WIRE_STATION_MEMORY_H_
#define VRL_WIRE_STATION_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace vrl::bus {

namespace object_off {
inline constexpr size_t kObjectSize = 512, u32CountBlock = 0x08, u32TableBlock = 0x0C,
                        u32AccessHeader = 0x144;
}  // namespace object_off

namespace access_off {
// access-count header (128 bytes)
inline constexpr size_t kHeaderSize = 128, u32RecordCount = 0x14, u32TableAddress = 0x18;
// access-count record (32 bytes)
inline constexpr size_t kRecordSize = 32, u32ItemAddress = 0x00, u32BlockAddress = 0x08,
                        u32ReadCount = 0x10, u32WriteCount = 0x14, u16ReadErrors = 0x18,
                        u16WriteErrors = 0x1A;
// item descriptor (32 bytes)
inline constexpr size_t kItemSize = 32, szTagName = 0x00, kTagNameWidth = 16, u32ItemId = 0x10,
                        szItemName = 0x14, kItemNameWidth = 8, s16FirstIndex = 0x1C,
                        s16SecondIndex = 0x1E;
// block descriptor (64 bytes)
inline constexpr size_t kBlockSize = 64, u32BlockId = 0x00, szBlockName = 0x04,
                        kBlockNameWidth = 16;
}  // namespace access_off

namespace chain_off {
inline constexpr size_t kCountBlockSize = 256, s16ProgramLimit = 0x40;
inline constexpr size_t kTableBlockSize = 256, u32PointerTable = 0x08;
inline constexpr size_t kPointerSize = 4;
inline constexpr size_t kDescriptorSize = 128, szName = 0x04, kNameWidth = 16, s16BlockType = 0x14,
                        u32ErrorLog = 0x78;
inline constexpr size_t kErrorLogSize = 288, s16EntryCount = 0x06, kEntries = 0x10;
inline constexpr size_t kErrorLogSlots = 16;
}  // namespace chain_off

namespace errlog_off {
// one error-log entry (12 bytes)
inline constexpr size_t kEntrySize = 12, u16FuncCode = 0x00, u16ErrorCode = 0x02, u8Kind = 0x04,
                        u8Reason = 0x05, u16Count = 0x06, s32Time = 0x08;
}  // namespace errlog_off

// Block types of a custom block program's descriptor.
inline constexpr uint16_t kBlockTypeCustom = 0x50B0;
inline constexpr uint16_t kBlockTypeCustomAlt = 0x50B1;

}  // namespace vrl::bus

#endif  // VRL_WIRE_STATION_MEMORY_H_

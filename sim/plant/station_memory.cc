/*
 * Builds a byte image of a station's memory from a description and answers bus requests out of it.
 * The constructor reserves room for all structures, then fills them and links them by address, so
 * a reader can start at the object and follow addresses down to items, blocks and error logs.
 * Reads check the range and copy bytes out under the mutex; address reads first bring growing
 * counters up to the caller's clock. AnswerInfoRequest decodes a request, picks a read or a
 * program lookup, and encodes the reply.
 */
#include "sim/plant/station_memory.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "wire/bus_message.h"
#include "wire/bytes.h"
#include "wire/station_memory.h"

namespace vrl::sim {
namespace {

namespace ob = bus::object_off;
namespace ac = bus::access_off;
namespace ch = bus::chain_off;
namespace el = bus::errlog_off;

constexpr uint8_t kFiller = 0xCC;

std::string Cut(const std::string& s, size_t width) {
  return s.substr(0, std::min(s.size(), width));
}

}  // namespace

// Appends a zeroed range and returns its station address. With 4 bytes in use, the next range
// starts at offset 16, address 0x00100010.
uint32_t StationMemory::Allocate(uint32_t bytes) {
  // 16-byte alignment keeps every structure at an even address.
  uint32_t at = static_cast<uint32_t>((memory_.size() + 15) & ~size_t{15});
  memory_.resize(at + bytes, 0);
  return kBase + at;
}

StationMemory::StationMemory(const MemoryDescription& d) : object_(kObjectSize, 0) {
  auto at = [this](uint32_t address) { return memory_.data() + (address - kBase); };
  // Items and programs past the limits are dropped silently, so later loops must run to n and
  // programs, not to the description's sizes.
  const size_t n = std::min(d.items.size(), kMaxAccessItems);
  const size_t programs = std::min(d.programs.size(), kMaxPrograms);

  // Allocate first: the vector grows, so addresses are kept, not pointers.
  access_header_ = Allocate(ac::kHeaderSize);
  records_ = Allocate(static_cast<uint32_t>(n * ac::kRecordSize));
  uint32_t items = Allocate(static_cast<uint32_t>(n * ac::kItemSize));
  std::map<std::string, uint32_t> block_index;
  // Items naming the same block collapse into one entry, because emplace leaves an existing key
  // alone. The 0 is a placeholder until the blocks are placed below.
  for (size_t i = 0; i < n; ++i) block_index.emplace(Cut(d.items[i].block, ac::kBlockNameWidth), 0);
  uint32_t blocks = Allocate(static_cast<uint32_t>(block_index.size() * ac::kBlockSize));
  uint32_t count_block = Allocate(ch::kCountBlockSize);
  uint32_t table_block = Allocate(ch::kTableBlockSize);
  // Without programs the table still gets one zero entry, so its address lies inside memory and
  // can be read.
  uint32_t pointers =
      Allocate(static_cast<uint32_t>(std::max<size_t>(programs, 1) * ch::kPointerSize));
  uint32_t descriptors = Allocate(static_cast<uint32_t>(programs * ch::kDescriptorSize));
  uint32_t logs = Allocate(static_cast<uint32_t>(programs * ch::kErrorLogSize));

  PutU32LE(object_.data() + ob::u32CountBlock, count_block);
  PutU32LE(object_.data() + ob::u32TableBlock, table_block);
  PutU32LE(object_.data() + ob::u32AccessHeader, access_header_);

  // Access counts.
  uint8_t* header = at(access_header_);
  std::memset(header, kFiller, ac::kHeaderSize);
  // A described count changes only what the header claims; the records laid out and the bound in
  // SetCounters() stay at n.
  PutU32LE(header + ac::u32RecordCount,
           static_cast<uint32_t>(d.record_count.value_or(static_cast<int32_t>(n))));
  PutU32LE(header + ac::u32TableAddress, records_);

  uint32_t next_block = blocks;
  // The map runs in name order, so ids follow the names, not first use: "A" gets 0xB1000000 and
  // "B" 0xB1000001 even if an item naming "B" comes first.
  for (auto& [name, address] : block_index) {
    address = next_block;
    next_block += ac::kBlockSize;
    uint8_t* b = at(address);
    std::memset(b, kFiller, ac::kBlockSize);
    PutU32LE(b + ac::u32BlockId, 0xB1000000u | ((address - blocks) / ac::kBlockSize));
    PutTextFull(b + ac::szBlockName, ac::kBlockNameWidth, name.c_str());
    const size_t rest = ac::szBlockName + ac::kBlockNameWidth;  // behind the name
    std::memset(b + rest, 0x5A, ac::kBlockSize - rest);
  }
  record_total_ = n;
  for (size_t i = 0; i < n; ++i) {
    const AccessItem& item = d.items[i];
    uint32_t item_address = items + static_cast<uint32_t>(i * ac::kItemSize);
    uint8_t* it = at(item_address);
    PutTextFull(it + ac::szTagName, ac::kTagNameWidth, Cut(item.tag, ac::kTagNameWidth).c_str());
    // The id lies right behind the tag. Item 1 gets 0x1A5, stored as A5 01 00 00, so a full
    // 16-byte tag meets no zero byte.
    PutU32LE(it + ac::u32ItemId, 0xA5u | (static_cast<uint32_t>(i) << 8));  // first byte never 0
    PutTextFull(it + ac::szItemName, ac::kItemNameWidth,
                Cut(item.item, ac::kItemNameWidth).c_str());
    PutU16LE(it + ac::s16FirstIndex, static_cast<uint16_t>(item.first_index));
    PutU16LE(it + ac::s16SecondIndex, static_cast<uint16_t>(item.second_index));

    uint32_t record_address = records_ + static_cast<uint32_t>(i * ac::kRecordSize);
    uint8_t* r = at(record_address);
    std::memset(r, kFiller, ac::kRecordSize);
    PutU32LE(r + ac::u32ItemAddress, item_address);
    PutU32LE(r + ac::u32BlockAddress, block_index.at(Cut(item.block, ac::kBlockNameWidth)));
    PutU32LE(r + ac::u32ReadCount, item.reads);
    PutU32LE(r + ac::u32WriteCount, item.writes);
    PutU16LE(r + ac::u16ReadErrors, item.read_errors);
    PutU16LE(r + ac::u16WriteErrors, item.write_errors);
    if (item.reads_per_s != 0 || item.writes_per_s != 0) {
      growing_.push_back(
          {record_address, item.reads, item.writes, item.reads_per_s, item.writes_per_s});
    }
  }

  // Custom block programs, numbered from 1 in the order described.
  uint8_t* count = at(count_block);
  std::memset(count, kFiller, ch::kCountBlockSize);
  PutU16LE(count + ch::s16ProgramLimit, static_cast<uint16_t>(programs + 1));
  uint8_t* table = at(table_block);
  std::memset(table, kFiller, ch::kTableBlockSize);
  PutU32LE(table + ch::u32PointerTable, pointers);
  for (size_t p = 0; p < programs; ++p) {
    const CustomProgram& prog = d.programs[p];
    uint32_t desc_address = descriptors + static_cast<uint32_t>(p * ch::kDescriptorSize);
    uint32_t log_address = logs + static_cast<uint32_t>(p * ch::kErrorLogSize);
    // Slot p belongs to program number p + 1, the number LookupProgram() returns, so both must
    // keep this order.
    PutU32LE(at(pointers + static_cast<uint32_t>(p * ch::kPointerSize)), desc_address);

    uint8_t* desc = at(desc_address);
    std::memset(desc, kFiller, ch::kDescriptorSize);
    PutTextFull(desc + ch::szName, ch::kNameWidth,
                Cut(prog.descriptor_name.value_or(prog.name), ch::kNameWidth).c_str());
    PutU16LE(desc + ch::s16BlockType, prog.block_type);
    PutU32LE(desc + ch::u32ErrorLog, log_address);

    uint8_t* log = at(log_address);
    std::memset(log, 0, ch::kErrorLogSize);
    // More entries would run past the slots, so 18 described keep the first 16. The count claimed
    // in the header may still differ.
    size_t kept = std::min(prog.log.size(), kErrorLogSlots);
    PutU16LE(log + ch::s16EntryCount,
             static_cast<uint16_t>(prog.entry_count.value_or(static_cast<int16_t>(kept))));
    for (size_t e = 0; e < kept; ++e) {
      const ErrorLogEntry& entry = prog.log[e];
      uint8_t* p_entry = log + ch::kEntries + e * el::kEntrySize;
      PutU16LE(p_entry + el::u16FuncCode, entry.func);
      PutU16LE(p_entry + el::u16ErrorCode, entry.error);
      p_entry[el::u8Kind] = entry.kind;
      p_entry[el::u8Reason] = entry.reason;
      PutU16LE(p_entry + el::u16Count, entry.count);
      PutU32LE(p_entry + el::s32Time, static_cast<uint32_t>(entry.time));
    }
    // These three vectors share the index p and must grow together.
    program_names_.push_back(Cut(prog.name, 16));
    lookup_answers_.push_back(prog.lookup_answer);
    error_logs_.push_back(log_address);
  }
}

// Recomputes each counter from its base instead of adding to the stored value, so repeated reads
// at one time agree. Multiplying before dividing keeps part seconds: at 2500 ms, 10 per second
// adds 25 and 1 per second adds 2.
void StationMemory::Advance(uint64_t now_ms) {
  for (const Growing& g : growing_) {
    uint8_t* r = memory_.data() + (g.record - kBase);
    // Counters wrap at 32 bits as the station's own do.
    PutU32LE(r + ac::u32ReadCount, static_cast<uint32_t>(g.reads + g.reads_per_s * now_ms / 1000));
    PutU32LE(r + ac::u32WriteCount,
             static_cast<uint32_t>(g.writes + g.writes_per_s * now_ms / 1000));
  }
}

// The time goes unused because the object holds addresses fixed at construction, not counters.
uint16_t StationMemory::ReadObject(const std::string& object, uint32_t offset, uint32_t count,
                                   uint8_t* out, uint64_t) {
  if (object != kStationObject) return kCommErrorObject;
  if (count == 0 || count > kMaxReadBytes) return kCommErrorLength;
  // Adding in 64 bits stops a wrap: in 32 bits, 0xFFFFFFF0 + 32 would give 0x10 and pass the
  // check.
  if (uint64_t{offset} + count > object_.size()) return kCommErrorAddress;
  std::lock_guard<std::mutex> lock(mu_);
  std::memcpy(out, object_.data() + offset, count);
  return 0;
}

uint16_t StationMemory::ReadAddress(uint32_t address, uint32_t count, uint8_t* out,
                                    uint64_t now_ms) {
  if (count == 0 || count > kMaxReadBytes) return kCommErrorLength;
  // The lower bound must be tested first, since subtracting kBase from a smaller address would
  // wrap. The size is fixed after construction, so no lock is needed yet.
  if (address < kBase || uint64_t{address} - kBase + count > memory_.size()) {
    return kCommErrorAddress;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!growing_.empty()) Advance(now_ms);
  std::memcpy(out, memory_.data() + (address - kBase), count);
  return 0;
}

bool StationMemory::SetCounters(size_t index, uint32_t reads, uint32_t writes, uint16_t read_errors,
                                uint16_t write_errors, uint64_t now_ms) {
  if (index >= record_total_) return false;
  const uint32_t address = record_address(index);
  std::lock_guard<std::mutex> lock(mu_);
  for (Growing& g : growing_) {
    // With 10 reads per second at 2500 ms, setting 100 stores a base of 75, which gives 110 a
    // second later. Setting 0 stores 2^32 - 25, and the 32-bit wrap in Advance() brings that back
    // to 0.
    if (g.record != address) continue;
    // Advance() counts from the base, so the base is what now gives `reads`.
    g.reads = reads - static_cast<uint32_t>(g.reads_per_s * now_ms / 1000);
    g.writes = writes - static_cast<uint32_t>(g.writes_per_s * now_ms / 1000);
  }
  uint8_t* r = memory_.data() + (address - kBase);
  PutU32LE(r + ac::u32ReadCount, reads);
  PutU32LE(r + ac::u32WriteCount, writes);
  PutU16LE(r + ac::u16ReadErrors, read_errors);
  PutU16LE(r + ac::u16WriteErrors, write_errors);
  return true;
}

// Text behind a NUL is ignored. The first match wins, so of two programs alike in their first 16
// bytes only the earlier is found. The vectors change only in the constructor, hence no lock.
ProgramLookupResult StationMemory::LookupProgram(const std::string& name) const {
  std::string wanted = Cut(name.substr(0, name.find('\0')), 16);
  for (size_t p = 0; p < program_names_.size(); ++p) {
    if (program_names_[p] == wanted) {
      return {lookup_answers_[p], static_cast<int16_t>(p + 1)};
    }
  }
  return {kLookupUnknown, 0};
}

// The header alone decides which decoder reads the whole request. A refused read is still
// answered, with the error code in the reply.
bool AnswerInfoRequest(StationMemory& memory, const uint8_t* request, size_t n, uint64_t now_ms,
                       bus::Message* answer, size_t* wire_size) {
  bus::MessageHeader header;
  if (!bus::DecodeHeader(request, n, &header)) return false;
  if (header.cmdCode == bus::cmd::kProgramLookup) {
    bus::ProgramLookupRequest lookup;
    if (!bus::DecodeProgramLookup(request, n, &lookup)) return false;
    ProgramLookupResult found = memory.LookupProgram(lookup.program);
    bus::ProgramLookupAnswer a;
    a.kind = found.answer;
    a.raw_number = found.number;
    bus::EncodeProgramLookupAnswer(header, a, answer);
    *wire_size = bus::kProgramLookupWireSize;
    return true;
  }
  bus::MemoryReadRequest read;
  if (!bus::DecodeMemoryRead(request, n, &read)) return false;
  // The answer holds at most one chunk; a larger count is refused, never
  // allocated or copied.
  uint8_t bytes[kMaxReadBytes];
  uint16_t comm_error =
      read.cmdCode == bus::cmd::kObjectRead
          ? memory.ReadObject(read.object_name, read.offset, read.byte_count, bytes, now_ms)
          : memory.ReadAddress(read.offset, read.byte_count, bytes, now_ms);
  // On an error `bytes` was never filled, so a zero count keeps its indeterminate content out of
  // the reply.
  size_t count = comm_error == 0 ? read.byte_count : 0;
  return bus::EncodeMemoryReadAnswer(header, comm_error, bytes, count, answer, wire_size);
}

}  // namespace vrl::sim

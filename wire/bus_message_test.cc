/*
 * Checks the bus message encoders against literal byte tables and the decoders against what the
 * encoders produce. NonZero reduces a message to its non-zero bytes, and WithText adds the texts
 * to the expected table, so one comparison covers all 2060 bytes. Other cases probe the shortest
 * accepted inputs, the largest payloads and the order of the answer rules. Several tests encode
 * twice into the same Message, which also shows that an encoder clears what was there before.
 */
#include "wire/bus_message.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "wire/bytes.h"

namespace vrl::bus {
namespace {

// The non-zero bytes of a message, offset -> value: a golden table that
// shows at a glance what a family puts on the wire.
std::map<size_t, uint8_t> NonZero(const Message& m) {
  // Zero bytes are left out, so equality with a golden table also proves that every offset missing
  // from the table is zero.
  std::map<size_t, uint8_t> out;
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i] != 0) out[i] = m[i];
  return out;
}

// Works on its own copy of the table and adds no terminator, so a text that fills its field can be
// described as well.
std::map<size_t, uint8_t> WithText(std::map<size_t, uint8_t> golden, size_t at,
                                   const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) golden[at + i] = static_cast<uint8_t>(text[i]);
  return golden;
}

TEST(BusMessage, StartStopGoldenBytes) {
  StartStopRequest r;
  r.seqNo = 0x12;
  r.cmdCode = cmd::kStart;
  r.project = "PJT";
  r.station = "FCS0205";
  r.ip = "10.0.0.7";
  r.domain = 2;
  r.station_no = 5;
  r.answer_wanted = true;
  Message m;
  EncodeStartStop(r, &m);

  std::map<size_t, uint8_t> golden = {
      {0x00, 0x12},                // seqNo
      {0x0C, 0x05}, {0x0D, 0x02},  // dest: station 5, domain 2
      {0x1C, 0x61}, {0x1D, 0x06},  // cmdCode 0x0661
      {0x1E, 80},                  // apwl
      {0x22, 1},    {0x32, 56},   {0x34, 1}, {0x68, 2},
      {0x69, 5},    {0x6A, 1},    {0x6B, 1},  // answer wanted
  };
  // The texts start at 0x38, 0x48 and 0x58, 16 bytes apart, and their unused tails must be zero.
  golden = WithText(golden, 0x38, "PJT");
  golden = WithText(golden, 0x48, "FCS0205");
  golden = WithText(golden, 0x58, "10.0.0.7");
  EXPECT_EQ(NonZero(m), golden);

  // Stop, no answer wanted, no address: 62 06 and zero at 0x6B and 0x58..0x67.
  r.cmdCode = cmd::kStop;
  r.answer_wanted = false;
  // The message still holds the first address at this point, so the zero check on 0x58..0x67 fails
  // if the encoder does not clear it.
  r.ip.clear();
  EncodeStartStop(r, &m);
  EXPECT_EQ(m[0x1C], 0x62);
  EXPECT_EQ(m[0x1D], 0x06);
  EXPECT_EQ(m[0x6B], 0);
  for (size_t i = 0x58; i < 0x68; ++i) EXPECT_EQ(m[i], 0) << i;
}

TEST(BusMessage, SixteenByteTextsFillTheirFieldWithoutTerminator) {
  StartStopRequest r;
  r.project = "ABCDEFGHIJKLMNOPQRST";  // 20: cut to 16
  r.station = "0123456789ABCDEF";      // exactly 16
  r.domain = 1;
  r.station_no = 1;
  Message m;
  EncodeStartStop(r, &m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[0x38]), 16), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[0x48]), 16), "0123456789ABCDEF");
  EXPECT_EQ(m[0x58], 0);  // the next field starts clean: the 16 bytes had no terminator

  StartStopRequest back;
  // The decoder has to stop at 16 bytes by itself. Without that limit, project would run on into
  // station, which follows directly.
  ASSERT_TRUE(DecodeStartStop(m.data(), m.size(), &back));
  EXPECT_EQ(back.project, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(back.station, "0123456789ABCDEF");
  EXPECT_EQ(back.ip, "");
}

TEST(BusMessage, StartStopRoundTripAndAnswer) {
  // Domain and station 64 fit in 8 bits and the texts are shorter than 16 bytes, so nothing is cut
  // and the whole struct can be compared.
  StartStopRequest r{77, cmd::kStop, "P", "S", "127.0.0.1", 64, 64, false};
  Message m;
  EncodeStartStop(r, &m);
  StartStopRequest back;
  ASSERT_TRUE(DecodeStartStop(m.data(), m.size(), &back));
  EXPECT_EQ(back, r);

  Message answer;
  EncodeStartStopAnswer(m.data(), m.size(), 0x8123, &answer);
  uint32_t result = 0;
  ASSERT_TRUE(DecodeStartStopResult(answer.data(), answer.size(), &result));
  EXPECT_EQ(result, 0x8123u);
  MessageHeader h;
  // The answer must carry the request's sequence number and command code, which lets the sender
  // match the two.
  ASSERT_TRUE(DecodeHeader(answer.data(), answer.size(), &h));
  EXPECT_EQ(h.cmdCode, cmd::kStop);
  EXPECT_EQ(h.seqNo, 77u);
  EXPECT_EQ(h.apwl, kStartStopApwl);

  // Too short to hold the fields, or not a start/stop code.
  EXPECT_FALSE(DecodeStartStop(m.data(), ss_off::answerWanted, &back));
  // Only the command code changes and the length stays sufficient, so the refusal below can come
  // from nothing else.
  PutU16LE(m.data() + msg_off::cmdCode, cmd::kObjectRead);
  EXPECT_FALSE(DecodeStartStop(m.data(), m.size(), &back));
  // 43 bytes, one short of the end of the 32-bit result at 0x28.
  EXPECT_FALSE(DecodeStartStopResult(m.data(), ss_off::result + 3, &result));
}

TEST(BusMessage, HeaderRoundTripAndShortInput) {
  // All fields are non-zero and differ from each other, so two swapped offsets or a dropped field
  // would show.
  MessageHeader h{0xA1B2C3D4u, 1, 0x0205, 0xFFFF, 8, 0x41, 0x0309, 56};
  uint8_t buf[kHeaderSize];
  EncodeHeader(h, buf);
  // The lowest byte of 0xA1B2C3D4 comes first, the highest at offset 3.
  EXPECT_EQ(buf[0], 0xD4);
  EXPECT_EQ(buf[3], 0xA1);
  EXPECT_EQ(buf[0x0E], 0xFF);
  EXPECT_EQ(buf[0x18], 8);
  EXPECT_EQ(buf[0x19], 0x41);
  MessageHeader back;
  ASSERT_TRUE(DecodeHeader(buf, sizeof buf, &back));
  EXPECT_EQ(back, h);
  EXPECT_FALSE(DecodeHeader(buf, kHeaderSize - 1, &back));
  EXPECT_EQ(MakeDest(0x102, 0x305), 0x0205);  // low 8 bits only
}

TEST(BusMessage, MemoryReadGoldenBytes) {
  MemoryReadRequest r;
  r.seqNo = 3;
  r.cmdCode = cmd::kObjectRead;
  r.dest = MakeDest(1, 2);
  r.object_name = kStationObjectName;
  r.offset = 0x01020304;
  // 1980 is 0x07BC, so the upper two bytes of the field are zero and only 0x4A and 0x4B appear in
  // the table.
  r.byte_count = 1980;
  Message m;
  EncodeMemoryRead(r, &m);
  std::map<size_t, uint8_t> golden = {
      {0x00, 3},    {0x04, 1},    {0x0C, 2},    {0x0D, 1},
      {0x18, 8},    {0x1C, 0xC2}, {0x1D, 0x02}, {0x1E, 24},
      {0x44, 0x01}, {0x45, 0x02}, {0x46, 0x03}, {0x47, 0x04},  // big-endian offset
      {0x4A, 0x07}, {0x4B, 0xBC},                              // 1980 big-endian
  };
  golden = WithText(golden, 0x38, "TLQRS01");
  EXPECT_EQ(NonZero(m), golden);
  EXPECT_EQ(kMemoryReadWireSize, 80u);
  for (size_t i = kMemoryReadWireSize; i < m.size(); ++i) ASSERT_EQ(m[i], 0);

  MemoryReadRequest back;
  // Exactly 80 bytes is the shortest input the decoder accepts; the check with one byte less must
  // fail.
  ASSERT_TRUE(DecodeMemoryRead(m.data(), kMemoryReadWireSize, &back));
  EXPECT_EQ(back, r);
  EXPECT_FALSE(DecodeMemoryRead(m.data(), kMemoryReadWireSize - 1, &back));

  // Address read: the name field is all zero.
  r.cmdCode = cmd::kAddressRead;
  // The buffer still holds TLQRS01 from the object read, so this also proves that the old name is
  // erased.
  r.object_name.clear();
  EncodeMemoryRead(r, &m);
  for (size_t i = 0x38; i < 0x44; ++i) EXPECT_EQ(m[i], 0);
}

TEST(BusMessage, MemoryReadAnswer) {
  MessageHeader req{9, 1, 0x0102, 0, 8, 0, cmd::kAddressRead, 24};
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  Message m;
  size_t wire = 0;
  ASSERT_TRUE(EncodeMemoryReadAnswer(req, 0, bytes, 5, &m, &wire));
  EXPECT_EQ(wire, 0x50u + 6);  // odd count padded to a word
  MemoryReadAnswer a;
  ASSERT_TRUE(DecodeMemoryReadAnswer(m.data(), wire, &a));
  EXPECT_EQ(a.comm_error, 0);
  // The answer is 86 bytes long, so 6 bytes are available behind 0x50: the five sent and one of
  // padding. The decoder cannot tell them apart, hence the lower bound instead of equality.
  ASSERT_GE(a.available, 5u);
  EXPECT_EQ(a.bytes[4], 5);
  MessageHeader h;
  DecodeHeader(m.data(), wire, &h);
  EXPECT_EQ(h.seqNo, 9u);

  // 1981 bytes, one more than an answer can carry.
  std::vector<uint8_t> big(kMemoryReadMaxChunk + 1);
  EXPECT_FALSE(EncodeMemoryReadAnswer(req, 0, big.data(), big.size(), &m, &wire));
  ASSERT_TRUE(EncodeMemoryReadAnswer(req, 0, big.data(), kMemoryReadMaxChunk, &m, &wire));
  // 48 + 1980 data bytes are 1014 words, which with the 32-byte header fill the message to its
  // last byte.
  EXPECT_EQ(wire, kMessageSize);
  EXPECT_FALSE(DecodeMemoryReadAnswer(m.data(), mr_off::answerData - 1, &a));
}

TEST(BusMessage, ProgramLookupGoldenBytes) {
  ProgramLookupRequest r{5, MakeDest(3, 4), "UCAPROGRAM_NAME_LONG"};
  Message m;
  EncodeProgramLookup(r, &m);
  // The 1 at 0x37 is the low byte of the big-endian 16-bit field at 0x36.
  std::map<size_t, uint8_t> golden = {
      {0x00, 5},    {0x04, 1},  {0x0C, 4}, {0x0D, 3}, {0x18, 8}, {0x1C, 0x09},
      {0x1D, 0x03}, {0x1E, 56}, {0x22, 4}, {0x25, 8}, {0x37, 1},
  };
  golden = WithText(golden, 0x38, "UCAPROGRAM_NAME_");  // 16 bytes, no terminator
  golden = WithText(golden, 0x4C, "PRGN");
  EXPECT_EQ(NonZero(m), golden);
  EXPECT_EQ(kProgramLookupWireSize, 144u);

  ProgramLookupRequest back;
  ASSERT_TRUE(DecodeProgramLookup(m.data(), kProgramLookupWireSize, &back));
  // The 20-character name comes back as its first 16, so the request as a whole is not compared
  // here.
  EXPECT_EQ(back.program, "UCAPROGRAM_NAME_");

  MessageHeader h;
  DecodeHeader(m.data(), m.size(), &h);
  // The first four kinds carry a program number, while 1 and 40 do not.
  for (uint8_t kind : {0, 41, 42, 51, 1, 40}) {
    // A negative number checks that the sign survives the unsigned 16-bit wire field.
    ProgramLookupAnswer a{0, 0, kind, -3};
    Message ans;
    EncodeProgramLookupAnswer(h, a, &ans);
    ProgramLookupAnswer got;
    ASSERT_TRUE(DecodeProgramLookupAnswer(ans.data(), kProgramLookupWireSize, &got));
    // The raw number crosses the wire for each kind; only ProgramNumber suppresses it.
    EXPECT_EQ(got, a);
    bool carries = kind == 0 || kind == 41 || kind == 42 || kind == 51;
    EXPECT_EQ(got.ProgramNumber(), carries ? -3 : 0) << int(kind);
  }
}

TEST(BusMessage, OnlineLoad) {
  const uint8_t data[24] = {0, 0, 1, 1};
  Message m;
  ASSERT_TRUE(EncodeOnlineLoad(42, MakeDest(1, 9), cmd::kOnlineLoadSim, data, sizeof data, &m));
  MessageHeader h;
  DecodeHeader(m.data(), m.size(), &h);
  // 24 data bytes give an apwl of 12 words, and requestWord stays 0 in this family.
  EXPECT_EQ(h, (MessageHeader{42, 0, 0x0109, 0, 8, 0, 0x0600, 12}));
  // The third data byte, 1, lands at 0x20 + 2, which shows that the data starts right behind the
  // header.
  EXPECT_EQ(m[0x22], 1);
  std::vector<uint8_t> big(kDataSize + 1);
  EXPECT_FALSE(EncodeOnlineLoad(1, 0, 0x0680, big.data(), big.size(), &m));
}

TEST(BusMessage, AnswerRulesInOrder) {
  // Rows with several conditions set at once fix the precedence: recvKind comes before the skip
  // mark, and the skip mark before apwl and p_sts.
  const struct {
    const char* name;
    uint32_t kind;
    uint16_t skip;
    uint16_t apwl;
    uint8_t p_sts;
    AnswerClass want;
  } kCases[] = {
      {"recvKind 0", 0, 0, 80, 0, AnswerClass::kNoAnswer},
      {"recvKind 3 beats everything", 3, 0xFFFF, 0, 1, AnswerClass::kNoAnswer},
      {"0xFFFF beats not delivered", 1, 0xFFFF, 0, 1, AnswerClass::kMarkedSkip},
      {"not delivered", 2, 0, 0, 1, AnswerClass::kNotDelivered},
      {"empty", 1, 0, 0, 0, AnswerClass::kEmpty},
      {"data", 1, 0, 80, 0, AnswerClass::kData},
      {"data with p_sts", 2, 0, 80, 5, AnswerClass::kData},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // EncodeHeader writes just 32 bytes, so the rest of the message needs this zero
    // initialisation.
    Message m{};
    MessageHeader h;
    h.skipWord = c.skip;
    h.apwl = c.apwl;
    h.p_sts = c.p_sts;
    // The same command code in all rows, as ClassifyAnswer does not look at it.
    h.cmdCode = cmd::kStart;
    EncodeHeader(h, m.data());
    ReceiveBuffer buf;
    EncodeReceiveBuffer(c.kind, m.data(), m.size(), &buf);
    Received r;
    ASSERT_TRUE(DecodeReceiveBuffer(buf.data(), buf.size(), &r));
    EXPECT_EQ(r.header, h);
    EXPECT_EQ(ClassifyAnswer(r), c.want);
  }
  ReceiveBuffer buf{};
  Received r;
  // The decoder demands all 2076 bytes, so a buffer one byte short is refused even though the
  // message itself would fit.
  EXPECT_FALSE(DecodeReceiveBuffer(buf.data(), kReceiveBufferSize - 1, &r));
}

}  // namespace
}  // namespace vrl::bus

// For the station-information tests: a station whose memory is a
// sim::StationMemory, answering in-process through a ScriptedBus, with the
// faults of an answer that the reader has to survive. Faults of the driver
// calls themselves are the ScriptedBus's (FailNext).
#ifndef VRL_TESTING_INFO_TEST_STATION_H_
#define VRL_TESTING_INFO_TEST_STATION_H_

#include <functional>
#include <string>
#include <vector>

#include "bus/station_info.h"
#include "sim/plant/station_memory.h"
#include "testing/scripted_bus.h"
#include "wire/bus_message.h"
#include "wire/bytes.h"

namespace vrl::bus {

class InfoTestStation {
 public:
  explicit InfoTestStation(sim::StationMemory* memory) : memory_(memory) {
    bus_.OnWrite([this](const Bytes& request, ScriptedBus& bus) { Answer(request, bus); });
  }

  ScriptedBus& driver() { return bus_; }

  // --- faults of the answers
  int foreign_before_answer = 0;      // answers with another seqNo queued before each real one
  int empty_reads_before_answer = 0;  // reads that bring nothing before each real answer
  uint8_t answer_p_sts = 0;
  uint16_t answer_comm_error = 0;  // replaces the station's, memory reads only
  // Edits each answer after the station built it: the request and the answer.
  std::function<void(const Bytes&, Message&)> edit_answer;
  uint64_t now_ms = 0;  // the station's clock for growing counters

  // --- what the reader did
  std::vector<Bytes> written() const {
    std::vector<Bytes> out;
    for (const auto& w : bus_.Writes()) out.push_back(w.message);
    return out;
  }
  std::vector<MemoryReadRequest> MemoryReads() const {
    std::vector<MemoryReadRequest> out;
    for (const Bytes& w : written()) {
      MemoryReadRequest r;
      if (DecodeMemoryRead(w.data(), w.size(), &r)) out.push_back(r);
    }
    return out;
  }
  // The command codes written, in order.
  std::vector<uint16_t> Commands() const {
    std::vector<uint16_t> out;
    for (const Bytes& w : written()) out.push_back(GetU16LE(w.data() + msg_off::cmdCode));
    return out;
  }

 private:
  void Answer(const Bytes& request, ScriptedBus& bus) {
    Message answer{};
    size_t wire = 0;
    if (!sim::AnswerInfoRequest(*memory_, request.data(), request.size(), now_ms, &answer, &wire)) {
      return;  // nobody answers this
    }
    answer[msg_off::p_sts] = answer_p_sts;
    if (answer_comm_error != 0 &&
        GetU16LE(answer.data() + msg_off::cmdCode) != cmd::kProgramLookup) {
      PutU16LE(answer.data() + mr_off::commError, answer_comm_error);
    }
    if (edit_answer) edit_answer(request, answer);
    for (int i = 0; i < empty_reads_before_answer; ++i) bus.ReadZero();
    for (int i = 0; i < foreign_before_answer; ++i) {
      Message foreign = answer;
      PutU32LE(foreign.data(), GetU32LE(answer.data()) + 1000 + static_cast<uint32_t>(i));
      bus.Answer(foreign);
    }
    bus.Answer(answer);
  }

  sim::StationMemory* memory_;
  ScriptedBus bus_;
};

// Collects the printed diagnostics.
class RecordingConsole final : public InfoConsole {
 public:
  void Print(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

}  // namespace vrl::bus

#endif  // VRL_TESTING_INFO_TEST_STATION_H_

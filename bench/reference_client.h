// The reference client of the transfer benchmarks: VRLKESHSendUCA's frames
// sent stop-and-wait with nothing but what the protocol needs (status
// change, start, 7900-byte blocks each answered, finish, status change),
// nothing checked but the verdict fields. The library must keep up with it.
#ifndef VRL_BENCH_REFERENCE_CLIENT_H_
#define VRL_BENCH_REFERENCE_CLIENT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "VRLKESHCtrl.h"

namespace vrl::bench {

// Send drives the whole transfer over one TCP connection: a status change to 7, the file, a status
// change to 3, then close. Status and File build their frames in local buffers and pass them to
// Exchange, which sends one frame and blocks until its answer is in. The answer's parameter lands
// in answer_, which the next exchange overwrites, so a verdict has to be read before another frame
// goes out.
constexpr uint16_t kPort = 20184;
constexpr size_t kHeader = 92;
constexpr size_t kBlock = 7900;

inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
inline uint32_t GetU32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

class Reference {
 public:
  explicit Reference(std::string ip) : ip_(std::move(ip)) {}

  bool Send(const std::string& path, const std::string& name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without TCP_NODELAY the short last segment of a frame could be held until the earlier ones
    // are acknowledged, and stop-and-wait would pay that delay block after block.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    // The && chain keeps the order and stops at the first failure: a refused status 7 means no
    // file is sent, and a failed file means status 3 is not sent.
    bool ok = ::connect(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 && Status(7) &&
              File(path, name) && Status(3);
    ::close(fd_);
    return ok;
  }

 private:
  // Clears the 92 header bytes only, so the parameter behind them keeps its content; size counts
  // the parameter without the header.
  void Header(uint8_t* h, uint32_t cmd, uint32_t size) {
    std::memset(h, 0, kHeader);
    PutU32(h, 0x58962156);
    std::memcpy(h + 28, "0.0.0.0", 7);
    std::memcpy(h + 48, "0.0.0.0", 7);
    PutU32(h + 68, cmd);
    PutU32(h + 84, size);
  }
  bool Exchange(const uint8_t* frame, size_t n, uint32_t* u32_return) {
    if (::send(fd_, frame, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    uint8_t h[kHeader];
    if (!ReadAll(h, kHeader)) return false;
    *u32_return = GetU32(h + 72);
    // The length comes from the answer's own header; with 0, ReadAll returns true at once and
    // answer_ is empty.
    answer_.resize(GetU32(h + 84));
    return ReadAll(answer_.data(), answer_.size());
  }
  // TCP may hand over a frame in pieces, so this loops until n bytes are in; a close by the peer
  // before that counts as failure.
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool Status(uint16_t s) {
    uint8_t f[kHeader + 22] = {};
    Header(f, 0x101, 22);
    f[kHeader] = static_cast<uint8_t>(s);
    uint32_t ret;
    return Exchange(f, sizeof f, &ret) && answer_.size() >= 4 && answer_[0] == s &&
           answer_[2] == 0 && answer_[3] == 0;
  }
  bool File(const std::string& path, const std::string& name) {
    struct Fd {
      int fd;
      ~Fd() {
        if (fd >= 0) ::close(fd);
      }
    } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    const int in = file.fd;
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0) return false;
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    // Counts full blocks only. A 20000-byte file gives 2, and the loop below sends blocks 0 and 1
    // full and block 2 with the remaining 4200 bytes.
    const uint32_t blocks = size / kBlock;
    uint32_t ret;
    uint8_t start[kHeader + 132] = {};
    Header(start, 0x210, 132);
    std::memcpy(start + kHeader, name.data(), name.size());
    PutU32(start + kHeader + 100, VRL_KESH_UCA_FILE);
    PutU32(start + kHeader + 104, size);
    PutU32(start + kHeader + 108, blocks);
    if (!Exchange(start, sizeof start, &ret) || GetU32(answer_.data() + 112) != 0) return false;
    std::vector<uint8_t> data(kHeader + 8040);
    for (uint32_t k = 0;; ++k) {
      // The buffer is reused, so without this a short last block would carry the tail of the block
      // before it.
      std::memset(data.data(), 0, data.size());
      Header(data.data(), 0x211, 8040);
      uint8_t* p = data.data() + kHeader;
      std::memcpy(p, name.data(), name.size());
      PutU32(p + 100, VRL_KESH_UCA_FILE);
      PutU32(p + 104, size);
      PutU32(p + 108, blocks);
      PutU32(p + 112, k);
      PutU32(p + 116, kBlock);
      size_t got = 0;
      // read may return less than asked for; only end of file may leave a block short.
      while (got < kBlock) {
        ssize_t r = ::read(in, p + 124 + got, kBlock - got);
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      if (!Exchange(data.data(), data.size(), &ret) || ret != 0) return false;
      // Tested after the exchange, so the short block is still sent. A file of exactly 15800 bytes
      // therefore ends with a third block that holds no data.
      if (got < kBlock) break;
    }
    uint8_t fin[kHeader + 420] = {};
    Header(fin, 0x212, 420);
    std::memcpy(fin + kHeader, name.data(), name.size());
    PutU32(fin + kHeader + 100, VRL_KESH_UCA_FILE);
    fin[kHeader + 104] = 1;
    PutU32(fin + kHeader + 108, size);
    PutU32(fin + kHeader + 112, blocks);
    fin[kHeader + 116] = 1;
    PutU32(fin + kHeader + 120 + 12, size);
    fin[kHeader + 120 + 16] = 0x20;
    // The cut at 259 bytes ends the path at offset 397 of the 420, so a zero byte always follows
    // it.
    std::memcpy(fin + kHeader + 120 + 18, path.data(), std::min<size_t>(path.size(), 259));
    return Exchange(fin, sizeof fin, &ret) && GetU32(answer_.data() + 400) == 0;
  }

  std::string ip_;
  int fd_ = -1;
  std::vector<uint8_t> answer_;
};

}  // namespace vrl::bench

#endif  // VRL_BENCH_REFERENCE_CLIENT_H_

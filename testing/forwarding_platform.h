// A Platform that hands every call to another one: a test derives from it and
// overrides only the calls it bends (a wait cut short, a device lost). A new
// Platform method gets its forwarder here, once for every such wrapper.
#ifndef VRL_TESTING_FORWARDING_PLATFORM_H_
#define VRL_TESTING_FORWARDING_PLATFORM_H_

#include <string>
#include <vector>

#include "platform/platform.h"

namespace vrl {

// Arguments go through and results come back unchanged, and nothing is kept here but the
// reference, so clock, descriptors and counters stay with the inner platform. An override sees the
// calls made on the wrapper, not those the inner platform makes on itself. Wrappers can be
// stacked, since each is a Platform too.
class ForwardingPlatform : public Platform {
 public:
  // The inner platform is not owned and must outlive the wrapper.
  explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

  uint64_t NowMs() override { return inner_.NowMs(); }
  int64_t WallSeconds() override { return inner_.WallSeconds(); }
  // An override that returns without calling the inner wait leaves a fake clock underneath where
  // it was, and NowMs() shows no time passed.
  WaitResult WaitReadable(int fd, uint32_t timeout_ms) override {
    return inner_.WaitReadable(fd, timeout_ms);
  }
  // The inner platform fills the caller's UniqueFd directly, so later calls on that descriptor
  // have to reach the same inner platform.
  uint32_t TcpSocket(UniqueFd* out) override { return inner_.TcpSocket(out); }
  uint32_t TcpConnect(int fd, const std::string& h, uint16_t p) override {
    return inner_.TcpConnect(fd, h, p);
  }
  IoResult Send(int fd, const uint8_t* d, size_t n) override { return inner_.Send(fd, d, n); }
  IoResult Recv(int fd, uint8_t* b, size_t n) override { return inner_.Recv(fd, b, n); }
  uint32_t OpenForRead(const std::string& p, UniqueFd* o) override {
    return inner_.OpenForRead(p, o);
  }
  IoResult Read(int fd, uint8_t* b, size_t n) override { return inner_.Read(fd, b, n); }
  uint32_t StatPath(const std::string& p, FileStat* o) override { return inner_.StatPath(p, o); }
  uint32_t StatFd(int fd, FileStat* o) override { return inner_.StatFd(fd, o); }
  uint32_t CopyFile(const std::string& f, const std::string& t, bool e) override {
    return inner_.CopyFile(f, t, e);
  }
  uint32_t DeleteFile(const std::string& p) override { return inner_.DeleteFile(p); }
  uint32_t RenameFile(const std::string& f, const std::string& t) override {
    return inner_.RenameFile(f, t);
  }
  uint32_t CreateDirectory(const std::string& p) override { return inner_.CreateDirectory(p); }
  uint32_t ListDirectory(const std::string& f, const std::string& p,
                         std::vector<DirEntry>* o) override {
    return inner_.ListDirectory(f, p, o);
  }
  std::string ResolveCase(const std::string& p) override { return inner_.ResolveCase(p); }
  uint32_t GetNodeKind(const std::string& p, NodeKind* k, bool* l) override {
    return inner_.GetNodeKind(p, k, l);
  }
  uint32_t CurrentFolder(std::string* out) override { return inner_.CurrentFolder(out); }

 protected:
  // Lets an override fall back on the normal behaviour, for example inner().WaitReadable(fd, 10)
  // for a shortened wait; calling its own WaitReadable instead would recurse.
  Platform& inner() { return inner_; }

 private:
  Platform& inner_;
};

}  // namespace vrl

#endif  // VRL_TESTING_FORWARDING_PLATFORM_H_

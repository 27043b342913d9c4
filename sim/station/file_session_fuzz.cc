// Feeds request sequences from the network side into a station's file
// session: whatever arrives, the session answers within the request's layout
// and writes nothing outside its station folder.
//
// Input: repeated [command selector (1 byte)][length (2 bytes LE)][bytes].
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/station/file_store.h"

namespace {

// A plain array: it must outlive the exit handler that removes the folder.
char g_root[64];

void RemoveRoot() {
  std::string rm = std::string("rm -rf '") + g_root + "'";
  [[maybe_unused]] int rc = std::system(rm.c_str());
}

std::string Root() {
  if (g_root[0] == '\0') {
    std::strcpy(g_root, "/tmp/file-session-fuzz-XXXXXX");
    if (::mkdtemp(g_root) == nullptr) std::abort();
    std::atexit(RemoveRoot);
  }
  return g_root;
}

void Empty(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((dir + "/" + n).c_str());
    }
    ::closedir(d);
  }
}

// Entries of the folder that holds the station folder: only "st" may exist.
void CheckNothingOutside() {
  if (DIR* d = ::opendir(Root().c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "st") std::abort();
    }
    ::closedir(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCommands[] = {0x210, 0x211, 0x212, 0x220};
  std::string error;
  auto stores = vrl::sim::FileStores::Open(Root() + "/st", &error);
  if (!stores) std::abort();
  {
    vrl::sim::FileSession session(*stores);
    size_t pos = 0;
    while (pos + 3 <= size) {
      uint32_t command = kCommands[data[pos] % 4];
      size_t len = data[pos + 1] | (static_cast<size_t>(data[pos + 2]) << 8);
      pos += 3;
      if (len > size - pos) len = size - pos;
      // Blocks are padded so that short inputs can still reach the data path.
      vrl::Bytes param(data + pos, data + pos + len);
      if (command == 0x211 && param.size() < vrl::transfer::kDataParamSize &&
          (data[pos - 3] & 0x80)) {
        param.resize(vrl::transfer::kDataParamSize, 0);
      }
      pos += len;
      uint32_t u32_return = 0;
      vrl::Bytes answer = session.Handle(command, param.data(), param.size(), 7, &u32_return);
      size_t layout = command == 0x210   ? vrl::transfer::kStartParamSize
                      : command == 0x211 ? vrl::transfer::data_off::data
                      : command == 0x212 ? vrl::transfer::kFinishParamSize
                                         : vrl::transfer::kDeleteParamSize;
      if (answer.size() != layout) std::abort();
    }
  }
  CheckNothingOutside();
  for (const char* s : {"uca", "database", "system", "incoming"}) Empty(Root() + "/st/" + s);
  ::unlink((Root() + "/st/requests.log").c_str());
  return 0;
}

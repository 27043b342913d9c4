// WaitForReceiveFrame over bytes from a peer: the first input byte chooses
// where the stream is cut into segments, the rest is what the peer sends,
// then it closes. Whatever arrives, the receive must end with a result code,
// never read or allocate past what the header may announce.
#include <cstddef>
#include <cstdint>

#include "mngchannel/mng_frame.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = 1 + data[0];
  vrl::Bytes stream(data + 1, data + size);
  std::vector<size_t> cuts;
  for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
  vrl::FakePlatform host;
  vrl::LogRecorder log;
  vrl::PeerScript peer;
  if (!stream.empty()) peer.Segments(stream, cuts);
  peer.Close();
  vrl::mng::CTimeOutSocket socket(host);
  socket.Attach(vrl::UniqueFd(host.Peer(peer)));
  vrl::mng::MngFrameHeader header;
  vrl::Bytes param;
  for (int frame = 0; frame < 4; ++frame) {
    if (vrl::mng::WaitForReceiveFrame(log, socket, &header, &param, -1) != 0) break;
    if (param.size() > vrl::mng::kMaxMngParamSize) __builtin_trap();
  }
  return 0;
}

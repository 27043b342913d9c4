// A small epoll loop for the simulator's services: descriptors with a
// handler each, one-shot timers, and work posted from other threads. An
// idle connection costs one epoll registration and nothing per tick.
//
// Thread use: Run() on one thread (the loop thread); Add/Modify/Remove/
// RunAfter/Cancel on the loop thread only (from handlers, or before Run);
// Post() and Quit() from any thread.
#ifndef VRL_SIM_EVENT_LOOP_H_
#define VRL_SIM_EVENT_LOOP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace vrl::sim {

class EventLoop {
 public:
  // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
  using Handler = std::function<void(uint32_t events)>;
  using Task = std::function<void()>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the kernel refused the epoll, wake-up or timer descriptor.
  bool ok() const { return epoll_.valid() && wake_.valid() && timer_.valid(); }

  // The loop does not own `fd`; remove it before closing it, or forget it
  // when closing it right after (the kernel takes a closed descriptor out of
  // the epoll set itself, if no copy of it is open elsewhere).
  bool Add(int fd, uint32_t events, Handler handler);
  bool Modify(int fd, uint32_t events);
  void Remove(int fd);
  void Forget(int fd) { handlers_.erase(fd); }

  // Runs `task` once, `ms` from now, on the loop thread. Returns an id for
  // Cancel (never 0).
  uint64_t RunAfter(uint64_t ms, Task task);
  void Cancel(uint64_t id);

  // Runs `task` on the loop thread soon.
  void Post(Task task);

  // Serves until Quit(). Tasks posted before Quit still run.
  void Run();
  void Quit();

  static uint64_t NowMs();
  // NowMs as of the loop's last wake-up: for handlers that only note when
  // something happened.
  uint64_t LoopTimeMs() const { return wake_ms_; }

 private:
  void RunDueTimers();
  void RunPosted();
  void ArmTimerFd();

  UniqueFd epoll_;
  UniqueFd wake_;          // eventfd: Post and Quit wake the loop
  UniqueFd timer_;         // timerfd, armed for the first deadline of timers_
  uint64_t armed_ms_ = 0;  // the deadline timer_ is armed for; 0: none
  std::unordered_map<int, std::shared_ptr<Handler>> handlers_;
  std::multimap<uint64_t, uint64_t> timers_;  // deadline -> id
  std::unordered_map<uint64_t, std::pair<std::multimap<uint64_t, uint64_t>::iterator, Task>>
      timer_tasks_;
  uint64_t next_timer_ = 1;
  uint64_t wake_ms_ = NowMs();

  std::mutex mu_;  // guards posted_
  std::vector<Task> posted_;
  // Read by the loop at every turn without the lock: most turns have nothing
  // posted.
  std::atomic<bool> has_posted_{false};
  std::atomic<bool> quit_{false};
};

}  // namespace vrl::sim

#endif  // VRL_SIM_EVENT_LOOP_H_

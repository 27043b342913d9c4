#include "sim/station/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vrl::sim {

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (ok()) {
    for (int fd : {wake_.get(), timer_.get()}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    }
  }
}

EventLoop::~EventLoop() = default;

uint64_t EventLoop::NowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

bool EventLoop::Add(int fd, uint32_t events, Handler handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  handlers_[fd] = std::make_shared<Handler>(std::move(handler));
  return true;
}

bool EventLoop::Modify(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Remove(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(fd);
}

uint64_t EventLoop::RunAfter(uint64_t ms, Task task) {
  uint64_t id = next_timer_++;
  auto it = timers_.emplace(NowMs() + ms, id);
  timer_tasks_.emplace(id, std::make_pair(it, std::move(task)));
  return id;
}

void EventLoop::Cancel(uint64_t id) {
  auto it = timer_tasks_.find(id);
  if (it == timer_tasks_.end()) return;
  timers_.erase(it->second.first);
  timer_tasks_.erase(it);
}

void EventLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(task));
    has_posted_.store(true, std::memory_order_release);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::Quit() {
  quit_.store(true, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// The loop waits without a time-out (a wait with one costs a kernel timer
// per sleep, three sleeps per request): the timer descriptor is armed for
// the first deadline, and set again only when that changes.
void EventLoop::ArmTimerFd() {
  const uint64_t first = timers_.empty() ? 0 : timers_.begin()->first;
  if (first == armed_ms_) return;
  itimerspec spec{};
  if (first != 0) {
    // An absolute deadline: one already past fires at once.
    spec.it_value.tv_sec = static_cast<time_t>(first / 1000);
    spec.it_value.tv_nsec = static_cast<long>(first % 1000) * 1000000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  armed_ms_ = first;
}

void EventLoop::RunDueTimers() {
  // Nothing due as of the wake-up: a timer that fell due while the handlers
  // ran has its deadline in the timer descriptor, which is past: the next
  // wait returns at once.
  if (timers_.empty() || timers_.begin()->first > wake_ms_) return;
  uint64_t now = NowMs();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    uint64_t id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    auto it = timer_tasks_.find(id);
    Task task = std::move(it->second.second);
    timer_tasks_.erase(it);
    task();
  }
}

void EventLoop::RunPosted() {
  if (!has_posted_.load(std::memory_order_acquire)) return;
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(posted_);
    has_posted_.store(false, std::memory_order_relaxed);
  }
  for (Task& t : tasks) t();
}

void EventLoop::Run() {
  constexpr int kBatch = 64;
  struct epoll_event events[kBatch];
  for (;;) {
    if (quit_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (posted_.empty()) return;
    }
    ArmTimerFd();
    int n = ::epoll_wait(epoll_.get(), events, kBatch, -1);
    if (n < 0 && errno != EINTR) return;
    wake_ms_ = NowMs();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_.get() || fd == timer_.get()) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(fd, &count, sizeof count);
        if (fd == timer_.get()) armed_ms_ = 0;  // it fired; one-shot
        continue;
      }
      auto it = handlers_.find(fd);
      if (it == handlers_.end()) continue;         // removed by an earlier handler of this batch
      std::shared_ptr<Handler> keep = it->second;  // the handler may remove itself
      (*keep)(events[i].events);
    }
    RunDueTimers();
    RunPosted();
  }
}

}  // namespace vrl::sim

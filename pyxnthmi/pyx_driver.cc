// The substitute bus driver. See include/PyxNthmi.h for the contract and
// pyxnthmi/DESIGN.md for the routing.
//
// Written against libc alone (the library must not need the C++ runtime, so
// a host can load it beside any other build): no exceptions, no operator new,
// no standard containers; the link is done by the C driver with
// --no-undefined, which turns any slip into a build error.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "PyxNthmi.h"
#include "pyxnthmi/pyx_wire.h"

namespace pyx {
namespace {

constexpr int kBusCount = 2;
const char* const kDeviceNames[kBusCount] = {"/dev/mq00", "/dev/zq00"};
const char* const kBusFolders[kBusCount] = {"mq00", "zq00"};
constexpr int kDefaultReadTimeoutMs = 2000;
// How long a write waits for a destination whose queue is full before the
// bus reports the message as not delivered (PYX_PSTS_BUSY).
constexpr int kSendTimeoutMs = 2000;
constexpr size_t kSunPathMax = sizeof(((struct sockaddr_un*)nullptr)->sun_path);
constexpr size_t kCodeWords = 65536 / 64;

thread_local int32_t t_last_error = 0;

int32_t Fail(int err) {
  t_last_error = err;
  errno = err;
  return -1;
}

struct Handle {
  std::atomic<int> refs{1};
  int fd = -1;
  int bus = 0;
  bool station = false;
  uint32_t address = 0;
  int read_timeout_ms = kDefaultReadTimeoutMs;
  bool blocking_reads = false;  // SO_RCVTIMEO holds read_timeout_ms
  dev_t dev = 0;
  ino_t ino = 0;
  char dir[kSunPathMax] = {};  // canonical bus folder of the device
  size_t dir_len = 0;
  char path[kSunPathMax] = {};  // this handle's socket
  // The sending socket (pyx_wire.h: SendName), made on the first message
  // and connected to the last destination; tx_mu keeps one send at a time
  // on it. Without it (tx_failed: descriptors or the name were refused)
  // messages go from the receiving socket by path, as before it existed.
  pthread_mutex_t tx_mu = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> tx_fd{-1};
  bool tx_failed = false;
  uint32_t tx_peer = 0;               // 0: not connected
  std::atomic<bool> tx_bound{false};  // tx_path, tx_dev, tx_ino are set
  dev_t tx_dev = 0;
  ino_t tx_ino = 0;
  char tx_path[kSunPathMax] = {};
  std::atomic<bool> lost{false};
  std::atomic<bool> sim_mode{false};
  std::atomic<uint64_t> codes[kCodeWords] = {};
  std::atomic<uint64_t> delivered{0}, malformed{0}, filtered{0}, reports{0};
};

// Open handles by descriptor. Every operation holds a reference, so a close
// from another thread never pulls the descriptor away under a running call:
// the descriptor is closed when the last reference goes.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
Handle** g_table = nullptr;
int g_capacity = 0;

Handle* NewHandle() {
  void* p = calloc(1, sizeof(Handle));
  return p ? new (p) Handle() : nullptr;
}

void Release(Handle* h) {
  if (h == nullptr || h->refs.fetch_sub(1) != 1) return;
  if (h->fd >= 0) close(h->fd);
  if (h->tx_fd.load() >= 0) close(h->tx_fd.load());
  pthread_mutex_destroy(&h->tx_mu);
  h->~Handle();
  free(h);
}

Handle* Acquire(int32_t fd) {
  Handle* h = nullptr;
  pthread_mutex_lock(&g_mu);
  if (fd >= 0 && fd < g_capacity && g_table[fd] != nullptr) {
    h = g_table[fd];
    h->refs.fetch_add(1);
  }
  pthread_mutex_unlock(&g_mu);
  return h;
}

// Scoped reference; the driver's one RAII helper.
class Ref {
 public:
  explicit Ref(int32_t fd) : h_(Acquire(fd)) {}
  ~Ref() { Release(h_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Handle* operator->() const { return h_; }
  Handle* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  Handle* h_;
};

bool Insert(Handle* h) {
  bool ok = false;
  pthread_mutex_lock(&g_mu);
  if (h->fd >= g_capacity) {
    int cap = g_capacity ? g_capacity : 64;
    while (cap <= h->fd) cap *= 2;
    void* grown = realloc(g_table, sizeof(Handle*) * static_cast<size_t>(cap));
    if (grown != nullptr) {
      g_table = static_cast<Handle**>(grown);
      for (int i = g_capacity; i < cap; ++i) g_table[i] = nullptr;
      g_capacity = cap;
    }
  }
  if (h->fd < g_capacity && g_table[h->fd] == nullptr) {
    g_table[h->fd] = h;
    ok = true;
  }
  pthread_mutex_unlock(&g_mu);
  return ok;
}

Handle* Remove(int32_t fd) {
  Handle* h = nullptr;
  pthread_mutex_lock(&g_mu);
  if (fd >= 0 && fd < g_capacity) {
    h = g_table[fd];
    g_table[fd] = nullptr;
  }
  pthread_mutex_unlock(&g_mu);
  return h;
}

int BusOfDevice(const char* name) {
  if (name == nullptr) return -1;
  for (int b = 0; b < kBusCount; ++b)
    if (strcasecmp(name, kDeviceNames[b]) == 0) return b;
  return -1;
}

// A folder we may keep sockets in. `top` is the configured bus folder: it may
// be shared with root (e.g. a runtime folder) or be sticky like /tmp, but
// nobody else may rename entries in it. A bus folder below it is ours alone.
int EnsureFolder(const char* path, bool top) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return errno;
  struct stat st;
  if ((top ? stat(path, &st) : lstat(path, &st)) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  const uid_t me = geteuid();
  if (top) {
    if (st.st_uid != me && st.st_uid != 0) return EACCES;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return EACCES;
  } else {
    if (st.st_uid != me || (st.st_mode & 077) != 0) return EACCES;
  }
  return 0;
}

// The canonical folder of a bus; sockets are named inside it.
int BusFolder(int bus, char out[kSunPathMax]) {
  char top[PATH_MAX];
  const char* env = getenv("PYX_BUS_DIR");
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  int n;
  if (env != nullptr && env[0] != '\0') {
    n = snprintf(top, sizeof top, "%s", env);
  } else if (xdg != nullptr && xdg[0] == '/') {
    n = snprintf(top, sizeof top, "%s/pyx", xdg);
  } else {
    n = snprintf(top, sizeof top, "/tmp/pyx-%u", static_cast<unsigned>(geteuid()));
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof top) return ENAMETOOLONG;
  int err = EnsureFolder(top, true);
  if (err != 0) return err;
  char sub[PATH_MAX];
  n = snprintf(sub, sizeof sub, "%s/%s", top, kBusFolders[bus]);
  if (n < 0 || static_cast<size_t>(n) >= sizeof sub) return ENAMETOOLONG;
  if ((err = EnsureFolder(sub, false)) != 0) return err;
  char resolved[PATH_MAX];
  if (realpath(sub, resolved) == nullptr) return errno;
  // Room for "/th-NNNNNNNN" and the terminator in a socket address.
  size_t len = strlen(resolved);
  if (len + 1 + 11 + 1 > kSunPathMax) return ENAMETOOLONG;
  memcpy(out, resolved, len + 1);
  return 0;
}

bool MakeAddr(const char* dir, const char* name, struct sockaddr_un* sa, socklen_t* len) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  int n = snprintf(sa->sun_path, sizeof sa->sun_path, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof sa->sun_path) return false;
  *len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
  return true;
}

uint32_t RandomNode() {
  static std::atomic<uint32_t> counter{0};
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    v = static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 12) ^
        (counter.fetch_add(1) * 2654435761u);
  }
  v &= 0x7FFFFFFFu;
  return v == 0 ? 1 : v;
}

int ReadTimeoutFromEnv() {
  const char* env = getenv("PYX_READ_TIMEOUT_MS");
  if (env == nullptr || env[0] == '\0') return kDefaultReadTimeoutMs;
  char* end = nullptr;
  long v = strtol(env, &end, 10);
  if (end == env || *end != '\0' || v < 0 || v > 3600000) return kDefaultReadTimeoutMs;
  return static_cast<int>(v);
}

// A socket bound at `name` in the bus folder. Returns 0 or an error number.
int BindAt(Handle* h, const char* name) {
  struct sockaddr_un sa;
  socklen_t len;
  if (!MakeAddr(h->dir, name, &sa, &len)) return ENAMETOOLONG;
  if (bind(h->fd, reinterpret_cast<struct sockaddr*>(&sa), len) != 0) return errno;
  snprintf(h->path, sizeof h->path, "%s", sa.sun_path);
  struct stat st;
  if (lstat(h->path, &st) == 0) {
    h->dev = st.st_dev;
    h->ino = st.st_ino;
  }
  return 0;
}

// Unlinks a socket file of this handle if it is still the one it bound.
void UnlinkIfOwn(const char* path, dev_t dev, ino_t ino) {
  struct stat st;
  if (path[0] != '\0' && lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
    unlink(path);
  }
}

void UnlinkOwn(Handle* h) {
  UnlinkIfOwn(h->path, h->dev, h->ino);
  if (h->tx_bound.load(std::memory_order_acquire)) UnlinkIfOwn(h->tx_path, h->tx_dev, h->tx_ino);
}

// Shuts both sockets down: a call waiting on either in another thread wakes.
void ShutDown(Handle* h) {
  shutdown(h->fd, SHUT_RDWR);
  const int tx = h->tx_fd.load();
  if (tx >= 0) shutdown(tx, SHUT_RDWR);
}

// True when a socket file has nobody behind it (its owner went away).
bool IsStale(const char* path) {
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
  bool stale = connect(probe, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 &&
               errno == ECONNREFUSED;
  close(probe);
  return stale;
}

// Stale handles. A host process that ends without PyxClose (killed, or
// leaving through _exit while a call waits, as keshctl does at its deadline)
// leaves its handle's socket file behind. The driver of every process
// removes such files, of any process, from a bus folder when it opens its
// first handle there and when it closes its last one, so that no file
// outlives its process for longer than the next user of the bus. A file is
// stale when nobody is behind it (a connect is refused); a live handle of
// another process is never touched.
std::atomic<int> g_open_on_bus[kBusCount];

void SweepStaleHandles(const char* dir) {
  const int saved = errno;
  if (DIR* d = opendir(dir)) {
    while (struct dirent* e = readdir(d)) {
      uint32_t node = 0;
      if (!ParseAddressName(e->d_name, strlen(e->d_name), &node) || (node & kStationBit)) continue;
      struct sockaddr_un sa;
      socklen_t len;
      if (MakeAddr(dir, e->d_name, &sa, &len) && IsStale(sa.sun_path)) unlink(sa.sun_path);
    }
    closedir(d);
  }
  errno = saved;
}

int32_t OpenCommon(int32_t* handle, const char* device, int32_t mode, bool station, uint32_t domain,
                   uint32_t station_no) {
  if (handle == nullptr) return Fail(EINVAL);
  *handle = -1;
  if (mode != PYX_MODE_WAIT && mode != PYX_MODE_NONBLOCK) return Fail(EINVAL);
  const int bus = BusOfDevice(device);
  if (bus < 0) return Fail(ENODEV);
  Handle* h = NewHandle();
  if (h == nullptr) return Fail(ENOMEM);
  h->bus = bus;
  h->station = station;
  h->read_timeout_ms = mode == PYX_MODE_NONBLOCK ? 0 : ReadTimeoutFromEnv();
  int err = BusFolder(bus, h->dir);
  h->dir_len = strlen(h->dir);
  if (err == 0) {
    h->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h->fd < 0) err = errno;
  }
  if (err == 0) {
    timeval tv = {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(h->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (h->read_timeout_ms > 0) {
      timeval rv = {h->read_timeout_ms / 1000, (h->read_timeout_ms % 1000) * 1000};
      h->blocking_reads = setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &rv, sizeof rv) == 0;
    }
    char name[kNameMax];
    if (station) {
      h->address = kStationBit | (domain << 8) | station_no;
      AddressName(h->address, name);
      err = BindAt(h, name);
      if (err == EADDRINUSE) {
        struct sockaddr_un stale;
        socklen_t len;
        if (MakeAddr(h->dir, name, &stale, &len) && IsStale(stale.sun_path)) {
          unlink(stale.sun_path);
          err = BindAt(h, name);
        }
      }
    } else {
      err = EADDRINUSE;
      for (int attempt = 0; attempt < 32 && err == EADDRINUSE; ++attempt) {
        h->address = RandomNode();
        AddressName(h->address, name);
        err = BindAt(h, name);
      }
    }
  }
  if (err == 0 && !Insert(h)) err = EMFILE;
  if (err != 0) {
    UnlinkOwn(h);
    Release(h);
    return Fail(err);
  }
  if (g_open_on_bus[bus].fetch_add(1) == 0) SweepStaleHandles(h->dir);
  *handle = h->fd;
  return 0;
}

int SendDatagram(int fd, const char* dir, uint32_t to, const Envelope& env, const void* msg,
                 size_t n, int flags) {
  char name[kNameMax];
  if (!AddressName(to, name)) return ENOENT;
  struct sockaddr_un sa;
  socklen_t len;
  if (!MakeAddr(dir, name, &sa, &len)) return ENAMETOOLONG;
  uint8_t head[kEnvelopeSize];
  EncodeEnvelope(env, head);
  struct iovec iov[2] = {{head, kEnvelopeSize}, {const_cast<void*>(msg), n}};
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_name = &sa;
  mh.msg_namelen = len;
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  for (;;) {
    if (sendmsg(fd, &mh, flags | MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Sends on a connected socket. Envelope and message go as one segment,
// which costs the kernel less than two; the copy costs less than that.
int SendOn(int fd, const Envelope& env, const void* msg, size_t n) {
  uint8_t datagram[kEnvelopeSize + kMessageMax];
  EncodeEnvelope(env, datagram);
  memcpy(datagram + kEnvelopeSize, msg, n);
  for (;;) {
    if (send(fd, datagram, kEnvelopeSize + n, MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Makes the sending socket under tx_mu. False when the kernel refuses it:
// the receiving socket then sends by path, for good when the name was
// refused, until a descriptor can be had when there was none.
bool OpenSender(Handle* h) {
  if (h->tx_fd.load() >= 0) return true;
  if (h->tx_failed) return false;
  h->tx_failed = true;
  char name[kNameMax];
  struct sockaddr_un sa;
  socklen_t len;
  if (!SendName(h->address, name) || !MakeAddr(h->dir, name, &sa, &len)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    h->tx_failed = errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    return false;
  }
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), len);
  if (rc != 0 && errno == EADDRINUSE && IsStale(sa.sun_path)) {
    unlink(sa.sun_path);  // left by a process of this address that ended without closing
    rc = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), len);
  }
  struct stat st;
  if (rc != 0 || lstat(sa.sun_path, &st) != 0) {
    close(fd);
    return false;
  }
  timeval tv = {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  shutdown(fd, SHUT_RD);  // it only sends: whatever is sent to it is refused
  snprintf(h->tx_path, sizeof h->tx_path, "%s", sa.sun_path);
  h->tx_dev = st.st_dev;
  h->tx_ino = st.st_ino;
  h->tx_bound.store(true, std::memory_order_release);
  h->tx_fd.store(fd);
  h->tx_failed = false;
  return true;
}

// Connects the sending socket to `to` unless it is connected there already.
int ConnectSender(Handle* h, uint32_t to) {
  if (h->tx_peer == to) return 0;
  char name[kNameMax];
  if (!AddressName(to, name)) return ENOENT;
  struct sockaddr_un sa;
  socklen_t len;
  if (!MakeAddr(h->dir, name, &sa, &len)) return ENAMETOOLONG;
  h->tx_peer = 0;
  if (connect(h->tx_fd.load(), reinterpret_cast<struct sockaddr*>(&sa), len) != 0) return errno;
  h->tx_peer = to;
  return 0;
}

// One message to one address. The sending socket stays connected to the
// destination between messages; a destination that went away or was
// replaced by a new owner of its name (a restarted station) makes the
// connected send fail, and the name is looked up once more.
int SendUnicast(Handle* h, uint32_t to, const Envelope& env, const void* msg, size_t n) {
  pthread_mutex_lock(&h->tx_mu);
  if (!OpenSender(h)) {
    pthread_mutex_unlock(&h->tx_mu);
    return SendDatagram(h->fd, h->dir, to, env, msg, n, 0);
  }
  int err = ConnectSender(h, to);
  if (err == 0) err = SendOn(h->tx_fd.load(), env, msg, n);
  if (err == ECONNREFUSED || err == EPIPE || err == ENOTCONN || err == ECONNRESET) {
    h->tx_peer = 0;
    err = ConnectSender(h, to);
    if (err == 0) err = SendOn(h->tx_fd.load(), env, msg, n);
  }
  if (err != 0 && err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT) h->tx_peer = 0;
  pthread_mutex_unlock(&h->tx_mu);
  return err;
}

// The bus hands the sender its message back, header only, as not delivered.
void ReportNotDelivered(Handle* h, uint32_t destination, const uint8_t* msg, uint8_t p_sts) {
  uint8_t header[kHeaderSize];
  memcpy(header, msg, kHeaderSize);
  header[0x19] = p_sts;
  header[0x1E] = 0;
  header[0x1F] = 0;
  Envelope env;
  env.kind = PYX_RECV_REPORT;
  env.source = destination;
  // Never block on our own queue: a full queue loses the report, which the
  // sender then sees as silence, as on a real bus.
  if (SendDatagram(h->fd, h->dir, h->address, env, header, kHeaderSize, MSG_DONTWAIT) == 0)
    h->reports.fetch_add(1);
}

int32_t SendToListeners(Handle* h, const Envelope& env, const void* msg, int32_t count) {
  DIR* d = opendir(h->dir);
  if (d == nullptr) return Fail(errno);
  while (struct dirent* e = readdir(d)) {
    uint32_t to = 0;
    if (!ParseAddressName(e->d_name, strlen(e->d_name), &to) || (to & kStationBit) ||
        to == h->address)
      continue;
    int err = SendDatagram(h->fd, h->dir, to, env, msg, static_cast<size_t>(count), MSG_DONTWAIT);
    struct sockaddr_un stale;
    socklen_t len;
    if (err == ECONNREFUSED && MakeAddr(h->dir, e->d_name, &stale, &len)) {
      unlink(stale.sun_path);  // a handle of a process that ended without closing
      char sending[kNameMax];
      if (SendName(to, sending) && MakeAddr(h->dir, sending, &stale, &len) &&
          IsStale(stale.sun_path))
        unlink(stale.sun_path);
    }
  }
  closedir(d);
  return count;
}

int32_t Send(int32_t fd, uint32_t destination, bool from_dest_field, uint32_t kind,
             const void* message, int32_t count) {
  Ref h(fd);
  if (!h) return Fail(EBADF);
  if (message == nullptr || count < static_cast<int32_t>(kHeaderSize) ||
      count > static_cast<int32_t>(kMessageMax) ||
      !WellFormedMessage(static_cast<const uint8_t*>(message), static_cast<size_t>(count)))
    return Fail(EINVAL);
  if (h->lost.load()) return Fail(ENETRESET);
  const uint8_t* msg = static_cast<const uint8_t*>(message);
  if (from_dest_field) {
    const uint32_t station = msg[0x0C], domain = msg[0x0D];
    destination = (station == 0 || domain == 0) ? 0 : (kStationBit | (domain << 8) | station);
    if (destination == 0) {
      ReportNotDelivered(h.get(), kStationBit, msg, PYX_PSTS_NO_DESTINATION);
      return count;
    }
  }
  Envelope env;
  env.kind = kind;
  env.source = h->address;
  if (destination == PYX_TO_LISTENERS) {
    env.flags = kFlagListeners;
    return SendToListeners(h.get(), env, message, count);
  }
  int err = SendUnicast(h.get(), destination, env, message, static_cast<size_t>(count));
  switch (err) {
    case 0:
      return count;
    case ENOENT:
    case ECONNREFUSED:
    case ENOTSOCK:
    case EPROTOTYPE:
      ReportNotDelivered(h.get(), destination, msg, PYX_PSTS_NO_DESTINATION);
      return count;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      ReportNotDelivered(h.get(), destination, msg, PYX_PSTS_BUSY);
      return count;
    default:
      return Fail(err);
  }
}

enum class Take { kDelivered, kDropped, kEmpty, kLost, kError };

// Takes one datagram off the socket; with `wait`, blocks up to the socket's
// receive time-out (the handle's read time-out) for it, which saves the
// poll of a read that comes before the answer. A delivered message is in
// `buf` as a receive buffer; anything else leaves `buf` unspecified.
Take ReceiveOne(Handle* h, uint8_t* buf, int* err, bool wait) {
  // The datagram lands whole at the start of the receive buffer (envelope and
  // message are exactly PYX_RECV_SIZE at most): one segment is cheaper for
  // the kernel than two, and the message is moved 8 bytes down afterwards.
  // MSG_TRUNC makes a longer datagram show its real length.
  static_assert(kEnvelopeSize + kMessageMax == PYX_RECV_SIZE, "datagram fits the buffer");
  struct sockaddr_un from;
  from.sun_family = AF_UNSPEC;
  socklen_t from_len = sizeof from;
  ssize_t n;
  do {
    n = recvfrom(h->fd, buf, PYX_RECV_SIZE, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                 reinterpret_cast<struct sockaddr*>(&from), &from_len);
  } while (n < 0 && errno == EINTR && !wait);
  if (n < 0) {
    // A blocking wait that a signal cut short goes on in PyxRead's bounded loop.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Take::kEmpty;
    *err = errno;
    return Take::kError;
  }
  if (h->lost.load()) return Take::kLost;
  Envelope env;
  const size_t got = static_cast<size_t>(n);
  if (got > PYX_RECV_SIZE || got < kEnvelopeSize + kHeaderSize || !DecodeEnvelope(buf, got, &env) ||
      !WellFormedMessage(buf + kEnvelopeSize, got - kEnvelopeSize)) {
    h->malformed.fetch_add(1);
    return Take::kDropped;
  }
  // The source must be the socket it came from; a report only from ourselves.
  const size_t base = offsetof(struct sockaddr_un, sun_path);
  const size_t name_len = from_len < sizeof from ? from_len : sizeof from;
  const size_t path_len = name_len > base ? strnlen(from.sun_path, name_len - base) : 0;
  const size_t dir_len = h->dir_len;
  bool genuine = false;
  if (path_len > dir_len + 1 && memcmp(from.sun_path, h->dir, dir_len) == 0 &&
      from.sun_path[dir_len] == '/') {
    uint32_t sender = 0;
    bool sending = false;
    if (ParseSenderName(from.sun_path + dir_len + 1, path_len - dir_len - 1, &sender, &sending)) {
      genuine = sender == h->address ? (!sending && env.kind == PYX_RECV_REPORT && env.flags == 0)
                                     : env.source == sender;
    }
  }
  if (!genuine) {
    h->malformed.fetch_add(1);
    return Take::kDropped;
  }
  if (env.flags & kFlagListeners) {
    const uint16_t code = Get16(buf + kEnvelopeSize + 0x1C);
    const bool wanted =
        h->sim_mode.load() || (h->codes[code / 64].load() & (1ull << (code % 64))) != 0;
    if (!wanted) {
      h->filtered.fetch_add(1);
      return Take::kDropped;
    }
  }
  const size_t len = got - kEnvelopeSize;
  memmove(buf + 8, buf + kEnvelopeSize, len);
  Put32(buf + 0, env.kind);
  Put32(buf + 4, env.source);
  memset(buf + 8 + len, 0, kMessageMax - len);
  Put32(buf + 8 + kMessageMax, static_cast<uint32_t>(len));
  Put32(buf + 12 + kMessageMax, 0);
  h->delivered.fetch_add(1);
  return Take::kDelivered;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace
}  // namespace pyx

using namespace pyx;

extern "C" {

PYX_API int32_t PyxOpen(int32_t* handle, const char* deviceName, int32_t mode) {
  return OpenCommon(handle, deviceName, mode, false, 0, 0);
}

PYX_API int32_t PyxOpenStation(int32_t* handle, const char* deviceName, uint32_t domainNo,
                               uint32_t stationNo, int32_t mode) {
  if (handle != nullptr) *handle = -1;
  if (domainNo < 1 || domainNo > 255 || stationNo < 1 || stationNo > 255) return Fail(EINVAL);
  return OpenCommon(handle, deviceName, mode, true, domainNo, stationNo);
}

PYX_API int32_t PyxClose(int32_t handle) {
  Handle* h = Remove(handle);
  if (h == nullptr) return Fail(EBADF);
  h->lost.store(true);
  ShutDown(h);  // wakes a call still waiting on it in another thread
  UnlinkOwn(h);
  if (g_open_on_bus[h->bus].fetch_sub(1) == 1) SweepStaleHandles(h->dir);
  Release(h);
  return 0;
}

PYX_API int32_t PyxIoctl(int32_t handle, uint32_t controlCode, PyxIoctlParam* param) {
  Ref h(handle);
  if (!h) return Fail(EBADF);
  if (controlCode != PYX_IOCTL_REGIST_APCMD && controlCode != PYX_IOCTL_SIM_MODE)
    return Fail(ENOTTY);
  if (param == nullptr || param->buffer == nullptr) return Fail(EINVAL);
  const uint8_t* b = static_cast<const uint8_t*>(param->buffer);
  if (controlCode == PYX_IOCTL_REGIST_APCMD) {
    if (param->length != 2) return Fail(EINVAL);
    const uint16_t code = Get16(b);
    h->codes[code / 64].fetch_or(1ull << (code % 64));
    return 0;
  }
  if (param->length != 4 || Get16(b) != 0xFFF0 || Get16(b + 2) != 0) return Fail(EINVAL);
  h->sim_mode.store(true);
  return 0;
}

PYX_API int32_t PyxWrite(int32_t handle, const void* message, int32_t byteCount) {
  return Send(handle, 0, true, PYX_RECV_MESSAGE, message, byteCount);
}

PYX_API int32_t PyxSendTo(int32_t handle, uint32_t destination, uint32_t recvKind,
                          const void* message, int32_t byteCount) {
  return Send(handle, destination, false, recvKind, message, byteCount);
}

PYX_API int32_t PyxRead(int32_t handle, void* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity < PYX_RECV_SIZE) return Fail(EINVAL);
  Ref h(handle);
  if (!h) return Fail(EBADF);
  uint8_t* buf = static_cast<uint8_t*>(buffer);
  const int64_t deadline = NowMs() + h->read_timeout_ms;
  // The first take may block (the whole read time-out at most); after a
  // dropped datagram the rest of the time is waited out with poll.
  bool wait = h->blocking_reads;
  for (;;) {
    if (h->lost.load()) return Fail(ENETRESET);
    int err = 0;
    const Take take = ReceiveOne(h.get(), buf, &err, wait);
    wait = false;
    switch (take) {
      case Take::kDelivered:
        return PYX_RECV_SIZE;
      case Take::kDropped:
        continue;
      case Take::kLost:
        memset(buf, 0, PYX_RECV_SIZE);
        return Fail(ENETRESET);
      case Take::kError:
        memset(buf, 0, PYX_RECV_SIZE);
        return Fail(err);
      case Take::kEmpty:
        break;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      memset(buf, 0, PYX_RECV_SIZE);  // nothing read; no left-over of a dropped datagram
      return 0;
    }
    pollfd p = {h->fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno != EINTR) {
      memset(buf, 0, PYX_RECV_SIZE);
      return Fail(errno);
    }
    if (rc > 0 && (p.revents & POLLNVAL)) return Fail(EBADF);
  }
}

PYX_API int32_t PyxGetDeviceName(char* buffer, int32_t index) {
  if (buffer == nullptr) return Fail(EINVAL);
  if (index != 0) return Fail(ENODEV);
  const char* dev = getenv("PYX_DEVICE");
  if (dev == nullptr || *dev == '\0') dev = kDeviceNames[0];
  if (strlen(dev) >= 260) return Fail(ENAMETOOLONG);
  snprintf(buffer, 260, "%s", dev);
  return 0;
}

PYX_API int32_t PyxGetLastError(void) { return t_last_error; }

PYX_API int32_t PyxGetHandleStats(int32_t handle, PyxHandleStats* stats) {
  if (stats == nullptr) return Fail(EINVAL);
  Ref h(handle);
  if (!h) return Fail(EBADF);
  stats->delivered = h->delivered.load();
  stats->malformed = h->malformed.load();
  stats->filtered = h->filtered.load();
  stats->reports = h->reports.load();
  stats->address = h->address;
  return 0;
}

PYX_API int32_t PyxResetDevice(const char* deviceName) {
  const int bus = BusOfDevice(deviceName);
  if (bus < 0) return Fail(ENODEV);
  int32_t count = 0;
  pthread_mutex_lock(&g_mu);
  for (int fd = 0; fd < g_capacity; ++fd) {
    Handle* h = g_table[fd];
    if (h == nullptr || h->bus != bus || h->station || h->lost.load()) continue;
    h->lost.store(true);
    ShutDown(h);
    UnlinkOwn(h);
    ++count;
  }
  pthread_mutex_unlock(&g_mu);
  return count;
}

}  // extern "C"

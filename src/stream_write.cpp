// Writing into streams: a poll-driven write loop, and opening a FIFO that
// waits for its reader, both given up once a stop signal has been recorded.
#include "stream_write.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "signals.h"

namespace {

// How long a FIFO without a reader is left before it is opened again; a
// stop signal ends the pause at once.
constexpr timespec kReaderPause{0, 50'000'000};

// Polls `fds` (none for a plain pause) for at most `timeout` (null: no
// limit), waiting for nothing once a stop signal has been recorded. The stop
// signals are blocked from the check to the wait, so that one coming in
// between still ends the wait. Returns what ppoll returned; an interrupted
// wait is taken up again, and so returns at once after a stop signal.
int poll_unless_stopped(pollfd* fds, nfds_t count, const timespec* timeout) {
  const sigset_t stop = stop_signal_set();
  for (;;) {
    sigset_t callers_mask;
    ::pthread_sigmask(SIG_BLOCK, &stop, &callers_mask);
    const bool stopping = received_stop_signal() != 0;
    const timespec no_wait{0, 0};
    const int polled = ::ppoll(fds, count, stopping ? &no_wait : timeout, &callers_mask);
    const int poll_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &callers_mask, nullptr);
    if (polled >= 0 || poll_error != EINTR) {
      errno = poll_error;
      return polled;
    }
  }
}

// Waits until `fd` takes more bytes. Once a stop signal has been recorded
// nothing is waited for any more: false then unless it takes more at once.
// False with errno set when poll fails.
bool wait_writable(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  return poll_unless_stopped(&ready, 1, nullptr) > 0;
}

bool is_fifo(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

Written write_stream(int fd, std::string_view text) {
  struct stat info;
  const bool known = ::fstat(fd, &info) == 0;
  const bool may_wait = !known || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
  const bool pipe = known && S_ISFIFO(info.st_mode);
  while (!text.empty()) {
    if (may_wait && !wait_writable(fd)) {
      return received_stop_signal() != 0 ? Written::stopped : Written::failed;
    }
    const std::size_t size = pipe ? std::min<std::size_t>(text.size(), PIPE_BUF) : text.size();
    const ssize_t written = ::write(fd, text.data(), size);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return Written::failed;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return Written::all;
}

// Opening a FIFO for writing blocks until it has a reader, and a stop signal
// that came just before the open would not end that wait; so the FIFO is
// opened without blocking, which fails with ENXIO while nobody reads it,
// and tried again after a pause that a stop signal cuts short. A device
// without a driver fails with ENXIO too, and is not waited on.
int open_stream(const char* path) {
  for (;;) {
    if (received_stop_signal() != 0) {
      errno = EINTR;
      return -1;
    }
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO || !is_fifo(path)) return -1;
    poll_unless_stopped(nullptr, 0, &kReaderPause);
  }
}

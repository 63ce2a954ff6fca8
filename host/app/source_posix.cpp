/*
 * Feeds the player from a descriptor, either an opened path or the read end of a pipe from a shell
 * command, with an eventfd that cuts its waits short. Open sets the descriptor and, for a command,
 * the child's pid; Close ends both. Rewind seeks back in a file or goes through Close and Open,
 * which runs a command anew.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/app/channel_list.h"
#include "host/app/source.h"

namespace dvbcore {

struct Wakeup::Impl {
  int fd = -1;
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {
  impl_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Wakeup::~Wakeup() {
  if (impl_->fd >= 0) close(impl_->fd);
}

void Wakeup::Signal() {
  // The eventfd adds up its writes and one read resets it to zero, so several signals before a
  // wait end just one wait.
  const uint64_t one = 1;
  (void)!write(impl_->fd, &one, sizeof one);
}

void Wakeup::Wait(int64_t timeoutUs) {
  pollfd p{impl_->fd, POLLIN, 0};
  int ready;
  if (timeoutUs < 0) {
    ready = poll(&p, 1, -1);
  } else {
    // 2500000 microseconds become 2 s and 500000000 ns.
    timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                     static_cast<long>(timeoutUs % 1000000) * 1000};
    ready = ppoll(&p, 1, &timeout, nullptr);
  }
  // An interrupted poll gives -1 and returns early with no signal taken, so the caller has to
  // check its own condition again.
  if (ready > 0) {
    uint64_t value;
    (void)!read(impl_->fd, &value, sizeof value);
  }
}

struct Source::Impl {
  std::string name;
  int fd = -1;
  pid_t pid = -1;
  bool isFile = false;
};

Source::Source() : impl_(std::make_unique<Impl>()) {}
Source::~Source() {
  Close();
}

bool Source::IsFile() const {
  return impl_->isFile;
}

bool Source::Open(const std::string& source, const std::string& folder, std::string& error) {
  Impl& s = *impl_;
  s.name = source;
  if (source.rfind(kExecPrefix, 0) == 0) {
    const std::string command = source.substr(std::strlen(kExecPrefix));
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      error = std::string("cannot make a pipe (") + std::strerror(errno) + ")";
      return false;
    }
    const pid_t child = fork();
    if (child < 0) {
      error = std::string("cannot start the command (") + std::strerror(errno) + ")";
      close(pipeFds[0]);
      close(pipeFds[1]);
      return false;
    }
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      setpgid(0, 0);
      const int devNull = open("/dev/null", O_RDONLY);
      if (devNull >= 0) dup2(devNull, 0);
      dup2(pipeFds[1], 1);
      close_range(3, ~0u, 0);  // no socket or pipe of the host stays open in the command
      if (chdir(folder.c_str()) != 0) _exit(127);
      // An ignored SIGPIPE would survive the exec; with the default the command ends when it
      // writes to a pipe the host has closed.
      signal(SIGPIPE, SIG_DFL);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // With a write end still open in the host, the pipe would never report its end.
    close(pipeFds[1]);
    // Set on both sides of the fork, so that the group exists whichever process runs first and
    // Close can signal it.
    setpgid(child, child);
    s.fd = pipeFds[0];
    s.pid = child;
    return true;
  }
  // Non-blocking, so that a named pipe without a writer cannot hold the
  // data thread; reads of anything but a plain file go through poll.
  s.fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s.fd < 0) {
    error = std::string("cannot open (") + std::strerror(errno) + ")";
    return false;
  }
  struct stat st {};
  if (fstat(s.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "is a folder, not a program stream file";
    Close();
    return false;
  }
  s.isFile = S_ISREG(st.st_mode);
  if (s.isFile && st.st_size == 0) {
    error = "empty file";
    Close();
    return false;
  }
  return true;
}

bool Source::Rewind(const std::string& folder, std::string& error) {
  Impl& s = *impl_;
  struct stat st {};
  // A link count of 0 means the name was deleted or replaced, though the descriptor still reads
  // the old data.
  if (s.isFile && fstat(s.fd, &st) == 0 && st.st_nlink > 0 && lseek(s.fd, 0, SEEK_SET) == 0)
    return true;
  const std::string again = s.name;
  Close();
  return Open(again, folder, error);
}

void Source::Close() {
  Impl& s = *impl_;
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  if (s.pid > 0) {
    // The negative pid reaches the whole group, the shell and what it started.
    kill(-s.pid, SIGTERM);
    // Give the command a second to end, then end it for good.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(s.pid, nullptr, WNOHANG) != 0) {
        s.pid = -1;
        return;
      }
      usleep(10000);
    }
    kill(-s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
  }
}

Source::Ready Source::WaitReadable(Wakeup& wake) {
  pollfd p[2] = {{impl_->fd, POLLIN, 0}, {wake.impl_->fd, POLLIN, 0}};
  if (poll(p, 2, -1) < 0 && errno != EINTR) return Ready::Failed;
  // The signal is taken even when Data is returned, so the caller has to check for a switch after
  // either result.
  if (p[1].revents & POLLIN) {
    uint64_t value;
    (void)!read(wake.impl_->fd, &value, sizeof value);
  }
  // A hang-up or an error counts as data, because the read that follows tells the end from a
  // failure.
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? Ready::Data : Ready::Woken;
}

long Source::Read(uint8_t* into, size_t room, std::string& error) {
  const ssize_t n = read(impl_->fd, into, room);
  if (n >= 0) return static_cast<long>(n);
  if (errno == EINTR || errno == EAGAIN) return kNothingYet;
  error = std::strerror(errno);
  return -1;
}

}  // namespace dvbcore

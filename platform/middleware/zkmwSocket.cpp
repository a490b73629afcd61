/*
 * Opens TCP connections, accepts them, and moves bytes and length-prefixed frames over them under
 * absolute deadlines. The descriptors made here are non-blocking, so the waiting happens in poll:
 * WaitReady blocks until the socket is ready, and the recv, send or connect result is handled
 * after it. ReadExact builds on that loop, and zkmwReadFrame calls it for the length, the body and
 * the checksum. TmwSocket owns the descriptor throughout, so an exception on the way out closes
 * it.
 */
#include "zkmwSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllTypes.h"

namespace {

[[noreturn]] void RaiseErrno(const char* what, int error) {
  throw EmwException(zkFormat("%s: %s", what, std::string(std::strerror(error))));
}

// Milliseconds left to `deadline` for poll: -1 without limit, 0 when past.
int WaitLeft(uint64_t deadline) {
  if (deadline == 0) return -1;
  const uint64_t now = zkTickCount64();
  if (now >= deadline) return 0;
  // The cap keeps the value within poll's int. With 150000 ms left, WaitReady polls for up to
  // 60000, 60000 and then 30000 ms.
  return static_cast<int>(std::min<uint64_t>(deadline - now, 60000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
void WaitReady(int fd, short events, uint64_t deadline) {
  for (;;) {
    const int left = WaitLeft(deadline);
    // Checked before polling, so a deadline already past raises even if the descriptor is ready. A
    // poll that returns 0 just loops back here, since it may only have reached the 60000 ms cap.
    if (left == 0) throw EmwTimeout("timed out");
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, left);
    // Error and hang-up conditions also count as ready; the caller's next socket call reports
    // them.
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) RaiseErrno("poll", errno);
  }
}

void ReadExact(int fd, uint8_t* buffer, size_t size, uint64_t deadline) {
  size_t done = 0;
  while (done < size) {
    WaitReady(fd, POLLIN, deadline);
    const ssize_t n = ::recv(fd, buffer + done, size - done, 0);
    // The requested size is above zero here, so 0 can only mean end of stream, even between two
    // frames.
    if (n == 0) throw EmwException("connection closed by the peer");
    if (n < 0) {
      // Readiness is only a hint: the call may still find nothing, and then waits again under the
      // same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      RaiseErrno("receive", errno);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

TmwSocket& TmwSocket::operator=(TmwSocket&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TmwSocket::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TmwSocket::Shutdown() noexcept {
  // fd_ stays set, so the descriptor number remains owned until Close and cannot be reused under a
  // thread still blocked on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool TmwSocket::PeerClosed() const noexcept {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
  // MSG_PEEK leaves a pending byte in place for the next real read.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TmwSocket zkmwConnect(const std::string& host, int port, int localPort, uint64_t deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw EmwException(zkFormat("cannot resolve the host: %s", std::string(gai_strerror(rc))));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
  int lastError = ECONNREFUSED;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Owned per iteration: `continue` closes this descriptor before the next address is tried.
    TmwSocket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.Valid()) {
      lastError = errno;
      continue;
    }
    if (localPort > 0) {
      sockaddr_storage local{};
      // Copying the remote address gives the local one the right family and length; only the
      // address and port are then replaced.
      std::memcpy(&local, a->ai_addr, a->ai_addrlen);
      if (a->ai_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(static_cast<uint16_t>(localPort));
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(static_cast<uint16_t>(localPort));
      }
      if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&local), a->ai_addrlen) != 0) RaiseErrno("bind", errno);
    }
    if (::connect(s.Fd(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = errno;
        continue;
      }
      // Writability marks the end of the attempt, not its success; SO_ERROR tells which. The
      // deadline is shared by all addresses, and passing it ends the whole call.
      WaitReady(s.Fd(), POLLOUT, deadline);
      int error = 0;
      socklen_t len = sizeof(error);
      ::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        lastError = error;
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
  }
  RaiseErrno("connect", lastError);
}

TmwSocket zkmwListen(const std::string& host, int port, int& boundPort) {
  TmwSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid()) RaiseErrno("socket", errno);
  const int one = 1;
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw EmwException(zkFormat("not an IPv4 address: %s", host));
  }
  if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) RaiseErrno("bind", errno);
  if (::listen(s.Fd(), 64) != 0) RaiseErrno("listen", errno);
  socklen_t len = sizeof(addr);
  ::getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because port 0 lets the system choose.
  boundPort = ntohs(addr.sin_port);
  return s;
}

TmwSocket zkmwAccept(const TmwSocket& listener, int waitMs) {
  pollfd p{listener.Fd(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return TmwSocket();
  // accept4 can still fail, for instance when the pending connection has vanished; s then holds -1
  // and the caller gets an invalid socket.
  TmwSocket s(::accept4(listener.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (s.Valid()) {
    const int one = 1;
    ::setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return s;
}

void zkmwSendAll(const TmwSocket& socket, const std::vector<uint8_t>& bytes, uint64_t deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    WaitReady(socket.Fd(), POLLOUT, deadline);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(socket.Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      RaiseErrno("send", errno);
    }
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> zkmwReadFrame(const TmwSocket& socket, bool verify, uint64_t deadline) {
  uint8_t head[4];
  ReadExact(socket.Fd(), head, 4, deadline);
  const uint32_t length = zkLoadLE32(head);
  if (length > kmwMaxFrameSize) {
    throw EmwProtocolError(zkFormat("Frame of %d bytes refused (at most %d)", static_cast<int64_t>(length),
                                    static_cast<int64_t>(kmwMaxFrameSize)));
  }
  // The body grows as its bytes arrive, so a length the peer does not back
  // with data costs no memory.
  std::vector<uint8_t> body;
  constexpr size_t kStep = 1u << 20;
  while (body.size() < length) {
    const size_t from = body.size();
    // A length of 2500000 grows the body to 1048576, 2097152 and then 2500000 bytes, each step
    // filled before the next. A length of 0 skips the loop.
    body.resize(std::min<size_t>(length, from + kStep));
    ReadExact(socket.Fd(), body.data() + from, body.size() - from, deadline);
  }
  uint8_t tail[4];
  // Read even when `verify` is false, so that the stream stands at the start of the next frame.
  ReadExact(socket.Fd(), tail, 4, deadline);
  if (verify && zkLoadLE32(tail) != zkmwCrc32(body.data(), body.size())) {
    throw EmwProtocolError("Frame checksum mismatch");
  }
  return body;
}

// Blocking TCP/IP sockets with deadlines, and frames over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zkmwProtocol.h"

// The time ran out.
ZK_DECLARE_EXCEPTION(EmwTimeout, EmwException);

// Owns a socket descriptor.
class TmwSocket {
 public:
  TmwSocket() noexcept = default;
  explicit TmwSocket(int fd) noexcept : fd_(fd) {}
  ~TmwSocket() { Close(); }
  TmwSocket(TmwSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TmwSocket& operator=(TmwSocket&& other) noexcept;
  TmwSocket(const TmwSocket&) = delete;
  TmwSocket& operator=(const TmwSocket&) = delete;

  int Fd() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  void Close() noexcept;
  // Ends both directions: a thread blocked on the socket returns.
  void Shutdown() noexcept;
  // Whether the peer has closed (or broken) the connection: readable with
  // nothing to read, or in error. Does not block.
  bool PeerClosed() const noexcept;

 private:
  int fd_ = -1;
};

// Deadlines are absolute ticks (zkTickCount64); 0 waits without limit.
// Raises EmwTimeout when the time runs out, EmwException for any other
// failure (its text is the system's).
TmwSocket zkmwConnect(const std::string& host, int port, int localPort, uint64_t deadline);
// Listens on `host` (an IPv4 address) and `port` (0: any free one);
// `boundPort` receives the port.
TmwSocket zkmwListen(const std::string& host, int port, int& boundPort);
// A connection waiting on `listener`, or an invalid socket when none came
// within `waitMs`.
TmwSocket zkmwAccept(const TmwSocket& listener, int waitMs);

void zkmwSendAll(const TmwSocket& socket, const std::vector<uint8_t>& bytes, uint64_t deadline);
// Reads one frame and returns its body. A length over kmwMaxFrameSize, a
// closed connection and (when `verify`) a wrong CRC raise EmwProtocolError
// or EmwException before the body is allocated or used.
std::vector<uint8_t> zkmwReadFrame(const TmwSocket& socket, bool verify, uint64_t deadline);

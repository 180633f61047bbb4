#pragma once
// One IPv4 UDP socket bound to a local port: the SIP socket and the
// application-datagram socket of the SIP stack, the audio and video sockets
// of the media library. In tunnel mode (CTransportSettings::tunnelMode())
// datagrams travel through a CTCPTunnel instead, except 28-byte ones (STUN
// binding requests), which always go by UDP.
//
// A socket is used by the one thread that owns it; it holds no lock.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "shared/namespace.h"
#include "shared/tcp_socket.h"

namespace QX_SHARED_NS {

class CUDPSocket {
 public:
  static constexpr int kReceiveBufferSize = 65536;
  // Longest datagram whose contents are traced.
  static constexpr size_t kMaxTracedDatagram = 4095;
#if QX_SHARED_MEDIA
  // Sends stay off this long after the network failed.
  static constexpr int64_t kSendPauseMs = 1000;

  // audio: the tunnel's frames say "Media: audio", else "Media: video".
  // clock: times the send pause (default the system clock).
  explicit CUDPSocket(bool audio = true, qx::Clock* clock = nullptr);
#else
  CUDPSocket();
#endif
  virtual ~CUDPSocket();
  CUDPSocket(const CUDPSocket&) = delete;
  CUDPSocket& operator=(const CUDPSocket&) = delete;

  virtual bool isValid() const;
  // Closes, creates and binds to INADDR_ANY:port (0: a free port). A port in
  // use is tried once more with SO_REUSEADDR. A failed bind leaves the socket
  // closed and the port text as it was.
  virtual bool bindToLocalAddr(uint16_t port);
  virtual bool close();  // always true
  virtual bool setBroadcast();
  // The receive wait: ms / 1000 seconds and (ms mod 1000) * 1000 microseconds.
  virtual void setTimeout(unsigned long ms);
  // Waits up to ms for the socket to become writable.
  virtual bool canSendData(unsigned long ms);
  // Never sends to 0.0.0.0 or port 0. The SIP variant closes the socket and
  // notifies CTransportSettings only when the network is gone; other errors
  // lose the datagram. The media variant pauses sends instead.
  virtual bool sendTo(const sockaddr_in& address, const char* data, size_t len);
  // Waits up to the receive wait for one datagram of at most *len bytes;
  // *len becomes its length. A longer datagram is dropped, never cut. The
  // SIP variant writes a zero byte after the data, so buffer must hold
  // *len + 1 bytes; the media variant writes none (except in tunnel mode).
  virtual bool recvFrom(sockaddr_in* from, char* buffer, size_t* len);
  // One datagram of a receiveWaiting() batch.
  struct Received {
    sockaddr_in from{};
    size_t len = 0;        // its real length
    bool dropped = false;  // longer than the buffer: dropped, never cut
  };
  static constexpr size_t kMostWaiting = 16;
  // The datagrams waiting now, up to count (at most kMostWaiting), in one
  // call and without a wait: datagram i goes to buffers + i * stride (at
  // most capacity bytes, nothing written after it), its source and length
  // to out[i]. How many were taken off the socket, dropped ones included;
  // fewer than count means none waits behind them. Not in tunnel mode
  // (recvFrom reads the tunnel); 0 there. A receive that wanted one
  // datagram per call needed a second call to learn that none was left.
  size_t receiveWaiting(char* buffers, size_t stride, size_t capacity, Received* out, size_t count);
  // The last receive that returned false took something off the socket (a
  // datagram too long, an error it reported): more may be waiting. Each
  // receive starts it false.
  bool droppedLast() const { return m_droppedLast; }
  // The descriptors a receive reads from (the socket, and the tunnel's
  // connection in tunnel mode), for a poll outside; returns how many.
  size_t receiveHandles(int (&fds)[2]) const;
  // Whether a receive has data at once that poll does not see (tunnel
  // frames already read from the connection).
  bool hasBufferedData() const { return m_tunnel.hasBufferedData(); }
  // True when a socket exists afterwards.
  virtual bool create();
  virtual bool sendToTunnel(const sockaddr_in& address, const char* data, size_t len);
  // Always writes a zero byte after the data (buffer holds *len + 1).
  virtual bool recvFromTunnel(sockaddr_in* from, char* buffer, size_t* len);

  uint16_t localPort() const { return m_localPort; }
  // The bound port in decimal; "0" when it could not be read back.
  const char* localPortText() const { return m_localPortText.c_str(); }
  const sockaddr_in& localAddress() const { return m_localAddress; }
  long waitSeconds() const { return m_waitSeconds; }
  long waitMicroseconds() const { return m_waitMicroseconds; }
  int socketHandle() const { return m_socket; }
  CTCPTunnel& tunnel() { return m_tunnel; }

#if QX_SHARED_MEDIA
  // One datagram of a sendEach() batch.
  struct Outgoing {
    sockaddr_in to{};
    const char* data = nullptr;
    size_t len = 0;
  };
  static constexpr size_t kMostSent = 64;
  // Each datagram as sendTo() would send it, in order (the same refusals,
  // the same pause after the network failed), but those going out together
  // in one system call; ok[i] tells whether datagram i went out whole. A
  // failed one costs only itself: the ones after it are still tried.
  virtual void sendEach(const Outgoing* datagrams, size_t count, bool* ok);
  bool carriesAudio() const { return m_audio; }
  // A tunnel port of this socket's own; 0 uses the library's.
  void setTunnelPort(uint16_t port) { m_tunnelPort = port; }
  uint16_t tunnelPort() const { return m_tunnelPort; }
  bool sendPaused() const;
#endif

 protected:
  // One datagram to the network; 0 or the errno value of the failure.
  // Tests replace it to provoke send errors.
  virtual int rawSendTo(const sockaddr_in& to, const char* data, size_t len, size_t& sent);
#if QX_SHARED_MEDIA
  // Up to kMostSent datagrams to the network, in order, until one fails:
  // how many went out (sent[i]: bytes of datagram i); error is then 0, or
  // the errno value of the one after them. Tests replace it.
  virtual size_t rawSendMany(const Outgoing* datagrams, size_t count, size_t* sent, int& error);
#endif

 private:
  bool receiveArgumentsValid(const char* scope, const char* buffer, const size_t* len) const;
  int waitMs() const;
  // Receives the datagram poll found; false (traced) on error or oversize.
  bool receiveDatagram(sockaddr_in* from, char* buffer, size_t* len, const char* scope);
  bool refusedDestination(const sockaddr_in& address, const char* scope);
  // Both builds' sendTo() checks before a datagram goes out without the tunnel.
  bool directSendAllowed(const sockaddr_in& address);
  // Sends by UDP with the error handling of the variant.
  bool sendDirect(const sockaddr_in& address, const char* data, size_t len);
#if QX_SHARED_MEDIA
  // A direct send that failed with error: traced, and the sends paused
  // when the network is gone.
  void sendFailed(const sockaddr_in& address, size_t len, int error);
#endif
  void traceOutgoing(const char* scope, const sockaddr_in& address, const char* data,
                     size_t len);

  int m_socket = -1;
  bool m_droppedLast = false;
  uint16_t m_localPort = 0;
  std::string m_localPortText;
  sockaddr_in m_localAddress{};
  long m_waitSeconds = 0;
  long m_waitMicroseconds = 0;
  CTCPTunnel m_tunnel;
#if QX_SHARED_MEDIA
  bool m_audio;
  uint16_t m_tunnelPort = 0;
  qx::Clock* m_clock;
  bool m_paused = false;
  int64_t m_pauseEndMs = 0;
#endif
};

}  // namespace QX_SHARED_NS

#pragma once
// Two small TCP clients: CTCPSocket, a blocking client with time-outs for
// length-prefixed exchanges (DNS over TCP), and CTCPTunnel, which carries
// datagrams as framed text over one connection to a tunnel server.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/namespace.h"

namespace QX_SHARED_NS {

class CTCPSocket {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  // Creates the stream socket at once.
  CTCPSocket();
  ~CTCPSocket();
  CTCPSocket(const CTCPSocket&) = delete;
  CTCPSocket& operator=(const CTCPSocket&) = delete;

  // True only when a new socket was made; an existing one is kept.
  bool create();
  // Binds to INADDR_ANY:port (once more with SO_REUSEADDR when that fails).
  // A negative time-out keeps the stored one. A failed bind closes the socket.
  bool bind(uint16_t port, int sendTimeoutMs, int receiveTimeoutMs);
  // Replaces the time-outs of the calls that follow (a negative one is
  // kept), so a caller with one deadline can give each step what is left.
  void setTimeouts(int sendTimeoutMs, int receiveTimeoutMs);
  // host is dotted IPv4 or a name; the connect waits at most the send
  // time-out. Any failure closes the socket (it cannot be reused).
  bool connect(const char* host, uint16_t port);
  // bind(0) keeping both time-outs, then connect; makes a socket first when
  // the last one was closed.
  bool connectTo(const char* host, uint16_t port);
  // All len bytes within the send time-out, or false.
  bool write(const char* data, size_t len);
  // True exactly when n bytes arrived within the receive time-out.
  bool readlp(char* buffer, size_t n);
  // False when there was no socket.
  bool close();

  // Two bytes in network order (the length prefix of DNS over TCP).
  bool writeShort(uint16_t value);
  bool readShort(uint16_t& value);  // value is 0 on failure

  bool isValid() const { return m_socket >= 0; }
  int socketHandle() const { return m_socket; }
  int sendTimeout() const { return m_sendTimeoutMs; }
  int receiveTimeout() const { return m_receiveTimeoutMs; }
  const sockaddr_in& peerAddress() const { return m_peer; }

 private:
  int m_socket = -1;
  sockaddr_in m_peer{};
  int m_receiveTimeoutMs = kDefaultTimeoutMs;
  int m_sendTimeoutMs = kDefaultTimeoutMs;
};

// Client side of the datagram tunnel. Each datagram travels as
//   "Host: a.b.c.d:port\r\nMedia: sip\r\nContent-Length: N\r\n\r\n" + N bytes
// (the media library writes "Media: audio" or "Media: video"). The Host line
// names the destination in frames sent and the source in frames received.
class CTCPTunnel {
 public:
  static constexpr size_t kMaxFrame = 4096;
  static constexpr size_t kHeaderAllowance = 256;
  static constexpr size_t kMaxPayload = kMaxFrame - kHeaderAllowance;  // sent
  static constexpr size_t kMaxHeader = 4096;          // received header block
  static constexpr size_t kMaxContentLength = 4096;   // received payload
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kSendTimeoutMs = 3000;

#if QX_SHARED_MEDIA
  explicit CTCPTunnel(bool audio);
#else
  CTCPTunnel();
#endif
  virtual ~CTCPTunnel();
  CTCPTunnel(const CTCPTunnel&) = delete;
  CTCPTunnel& operator=(const CTCPTunnel&) = delete;

  // True at once while connected. serverHost is dotted IPv4 or a name.
  bool connect(const char* serverHost, uint16_t port);
  // Shuts the connection down and clears the receive state; non-zero when a
  // connection was closed.
  int close();
  bool isConnected() const { return m_socket >= 0; }
  int socketHandle() const { return m_socket; }

  // Sends one whole frame; a frame that cannot be sent whole closes the
  // connection, so the stream never holds half a frame.
  bool send(const sockaddr_in& destination, const char* payload, size_t len);

  // Reads what the connection has without blocking, up to the end of one
  // frame; bytes past it wait for the next call. A framing error or the
  // server closing the stream closes the connection.
  void receiveAvailable();
  // Bytes read from the connection but not yet parsed.
  bool hasBufferedData() const { return m_inboxPos < m_inbox.size(); }
  // The completed frame when its payload fits *len; from is its Host.
  bool takeFrame(sockaddr_in* from, char* buffer, size_t* len);

  // The byte parser. Consumes bytes until a frame completes, a framing error
  // occurs or the data ends; a completed frame not taken is discarded by the
  // next byte. Returns frameComplete().
  bool feed(const char* data, size_t len, size_t& consumed);
  void resetFrame();
  bool framingError() const { return m_framingError; }
  bool headerComplete() const { return m_headerComplete; }
  bool frameComplete() const { return m_frameComplete; }
  const std::string& headerText() const { return m_header; }
  const std::string& payload() const { return m_payload; }
  const std::string& peerHost() const { return m_host; }
  int peerPort() const { return m_port; }
  int contentLength() const { return m_contentLength; }

 private:
  bool parseHeader();

  int m_socket = -1;
  sockaddr_in m_server{};
  bool m_framingError = false;
  bool m_headerComplete = false;
  bool m_frameComplete = false;
  std::string m_header;
  std::string m_payload;
  std::string m_host;
  in_addr m_hostAddress{};
  int m_port = 0;
  int m_contentLength = 0;
  std::string m_inbox;  // received, not yet parsed (at most one read's worth)
  size_t m_inboxPos = 0;
#if QX_SHARED_MEDIA
  bool m_audio;
#endif
};

}  // namespace QX_SHARED_NS

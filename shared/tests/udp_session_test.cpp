/*
 * Drives UDP sessions, the lists that serve them and the shared transport settings. A received
 * datagram enters a list, which copies it into the incoming queue of the sessions that match its
 * sender; a datagram to send waits in a session's outgoing queue until the list hands it to a
 * socket. Most tests stand at both ends of that path themselves, with a socket that only records,
 * and one uses real sockets on loopback. QX_SHARED_MEDIA selects between two builds: the media one
 * has streams, batched sends and a list that deletes its sessions, the other has local sessions.
 */
#include "shared/udp_session.h"
#include "shared/tests/address_util.h"
#include "shared/tests/trace_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "shared/traces.h"
#include "shared/transport_settings.h"
#include "shared/udp_socket.h"

using namespace QX_SHARED_NS;

namespace {

// The address is given in host byte order, as INADDR_LOOPBACK is: 0x7f000002 stands for 127.0.0.2.
// Tests pass INADDR_ANY to get an address that counts as unspecified.
sockaddr_in loopback(uint16_t port, uint32_t hostOrderAddress = INADDR_LOOPBACK) {
  return qxtest::makeAddress(hostOrderAddress, port);
}

using qxtest::sameAddress;

// The pointer borrows the string's storage. For a literal argument that string is a temporary
// which dies at the end of the full expression, so a session has to copy the bytes before its add
// call returns.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The media build's constructor takes just a name. In the other build the second argument makes a
// session local, so false gives an ordinary peer session in both builds.
std::unique_ptr<CUDPSession> makeSession(const char* name) {
#if QX_SHARED_MEDIA
  return std::make_unique<CUDPSession>(name);
#else
  return std::make_unique<CUDPSession>(name, false);
#endif
}

// The next datagram of a queue as text; "<none>" when there is none.
std::string takeIncoming(CUDPSession& s, sockaddr_in* from = nullptr) {
  std::vector<unsigned char> buffer(CPacketQueue::kDefaultSlotSize);
  sockaddr_in address{};
  size_t len = 0;
  if (!s.getIncomingData(address, buffer.data(), buffer.size(), len)) return "<none>";
  if (from != nullptr) *from = address;
  return std::string(reinterpret_cast<const char*>(buffer.data()), len);
}

// Reads the queue without a socket. In the media build getOutgoingData() runs the session's stream
// first, so the datagram returned here may have been made by this very call.
std::string takeOutgoing(CUDPSession& s, sockaddr_in* to = nullptr) {
  std::vector<unsigned char> buffer(CPacketQueue::kDefaultSlotSize);
  sockaddr_in address{};
  size_t len = 0;
  if (!s.getOutgoingData(address, buffer.data(), buffer.size(), len)) return "<none>";
  if (to != nullptr) *to = address;
  return std::string(reinterpret_cast<const char*>(buffer.data()), len);
}

using QX_SHARED_NS::testing::TraceCapture;

// A list that gives the test's sessions back before it goes: the media list
// deletes the sessions it still holds, and these belong to the test (also
// when a failed assertion ends the test early).
class BorrowingSessions : public CUDPSessions {
 public:
  // A derived destructor runs before its base's, so the list is already empty when the media list
  // would delete what it holds. The sessions have to outlive this object, which is why tests
  // declare them before the list.
  ~BorrowingSessions() {
    for (CUDPSession* s : m_borrowed) removeSession(s);
  }
  // The pointer is noted before addSession() decides, so refused ones are kept too. The destructor
  // therefore calls removeSession() also with null, with the same session twice and with sessions
  // a test removed earlier, and it has to accept all of these.
  bool add(CUDPSession* session) {
    m_borrowed.push_back(session);
    return addSession(session);
  }

 private:
  std::vector<CUDPSession*> m_borrowed;
};

// Records every send; refuses those fail() picks.
class FakeSocket : public CUDPSocket {
 public:
  struct Sent {
    sockaddr_in to;
    std::string data;
  };
  std::vector<Sent> sent;
  int attempts = 0;
  // Left empty, every send succeeds. sendTo() tests it before the call because calling an empty
  // std::function throws.
  std::function<bool(const sockaddr_in&, const std::string&)> fail;

  bool sendTo(const sockaddr_in& address, const char* data, size_t len) override {
    ++attempts;
    // The data is copied because the record is read long after the caller's buffer has been used
    // again.
    const std::string text(data, len);
    if (fail && fail(address, text)) return false;
    sent.push_back({address, text});
    return true;
  }
#if QX_SHARED_MEDIA
  // The datagrams of each batched call, one by one as sendTo() sees them.
  std::vector<size_t> batches;
  // Writes one result per datagram, so a refusal in the middle of a batch leaves its neighbours
  // sent. The virtual sendTo() is used, so a derived socket's override sees batched datagrams as
  // well.
  void sendEach(const Outgoing* datagrams, size_t count, bool* ok) override {
    batches.push_back(count);
    for (size_t i = 0; i < count; ++i) ok[i] = sendTo(datagrams[i].to, datagrams[i].data, datagrams[i].len);
  }
#endif
};

// The transport settings are static and shared by the whole process. Resetting them on both sides
// keeps an endpoint, a tunnel server or an error handler of one test from reaching the next.
class UDPSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { CTransportSettings::reset(); }
  void TearDown() override { CTransportSettings::reset(); }
};

// ---------------------------------------------------------------------------
// Addresses and matching

TEST_F(UDPSessionTest, NewSessionHasNoAddresses) {
  auto s = makeSession("fresh");
  EXPECT_STREQ("fresh", s->name());
  EXPECT_FALSE(s->isLocal());
  EXPECT_FALSE(s->isDestinationValid());
  EXPECT_FALSE(s->isSourceValid());
  EXPECT_FALSE(s->hasIncomingData());
  EXPECT_FALSE(s->hasOutgoingData());
  const sockaddr_in any = loopback(5060);
  EXPECT_FALSE(s->matchSourceAddress(&any));

  // A null name is turned into an empty one, so name() can be read as a string without a check.
  auto unnamed = makeSession(nullptr);
  EXPECT_STREQ("", unnamed->name());
}

// The last argument decides whether the destination is also taken as the source to accept from.
// Without it the session can send but matches no sender, not even its own destination.
TEST_F(UDPSessionTest, DestinationWithMatchSourceSetsBoth) {
  auto s = makeSession("peer");
  EXPECT_TRUE(s->setDestinationAddress("127.0.0.1", 5060, true));
  EXPECT_TRUE(s->isDestinationValid());
  EXPECT_TRUE(s->isSourceValid());
  EXPECT_TRUE(sameAddress(loopback(5060), s->destination()));
  EXPECT_TRUE(sameAddress(loopback(5060), s->source()));

  auto d = makeSession("destination only");
  EXPECT_TRUE(d->setDestinationAddress("127.0.0.1", 5060, false));
  EXPECT_FALSE(d->isSourceValid());
  const sockaddr_in from = loopback(5060);
  EXPECT_FALSE(d->matchSourceAddress(&from)) << "a destination is not a source";

  // An unresolvable host invalidates what was there.
  EXPECT_FALSE(s->setDestinationAddress("", 5060, true));
  // The address set at the start must not survive the failed call: the session would go on sending
  // to a peer it was told to leave.
  EXPECT_FALSE(s->isDestinationValid());
  EXPECT_FALSE(s->setSourceAddress(nullptr, 5060));
  EXPECT_FALSE(s->isSourceValid());
  EXPECT_FALSE(s->matchSourceAddress(&from));

  // An address resolved before: no second lookup, same outcome.
  EXPECT_TRUE(s->setDestination(loopback(5062), true));
  EXPECT_TRUE(sameAddress(loopback(5062), s->destination()));
  EXPECT_TRUE(sameAddress(loopback(5062), s->source()));
  // A zeroed address has no AF_INET family, so it is refused, and the valid destination set just
  // before is dropped with it.
  EXPECT_FALSE(s->setDestination(sockaddr_in{}, true)) << "no address family";
  EXPECT_FALSE(s->isDestinationValid());
}

TEST_F(UDPSessionTest, SourceMatchesFamilyPortAndAddressExactly) {
  auto s = makeSession("peer");
  ASSERT_TRUE(s->setSourceAddress("127.0.0.1", 5060));

  // The padding is filled with garbage here while family, port and address stay equal. A
  // comparison of the whole structure's bytes would reject this sender, so the match has to go
  // field by field.
  sockaddr_in padded = loopback(5060);
  std::memset(padded.sin_zero, 0x5a, sizeof padded.sin_zero);
  sockaddr_in otherFamily = loopback(5060);
  otherFamily.sin_family = AF_UNSPEC;

  struct Case {
    const char* what;
    // A pointer and not a value, so that the table can hold the null case too.
    const sockaddr_in* from;
    bool match;
  };
  const sockaddr_in same = loopback(5060);
  const sockaddr_in otherPort = loopback(5061);
  const sockaddr_in otherAddress = loopback(5060, 0x7f000002);
  const Case cases[] = {
      {"same address", &same, true},
      {"garbage in the padding", &padded, true},
      {"other port", &otherPort, false},
      {"other address", &otherAddress, false},
      {"other family", &otherFamily, false},
      {"no address", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match, s->matchSourceAddress(c.from)) << c.what;
}

#if !QX_SHARED_MEDIA
TEST_F(UDPSessionTest, LocalSessionUsesTheLocalEndpointAndTakesEverySource) {
  // The endpoint has to be set before the session is made, since this is where the session gets
  // both its addresses from; the next test shows a local session made without one.
  CTransportSettings::setLocalEndpoint("127.0.0.1", 5070);
  CUDPSession local("local", true);
  EXPECT_TRUE(local.isLocal());
  EXPECT_TRUE(local.isDestinationValid());
  EXPECT_TRUE(local.isSourceValid());
  EXPECT_TRUE(sameAddress(loopback(5070), local.destination()));
  EXPECT_TRUE(sameAddress(loopback(5070), local.source()));
  // This sender differs from the endpoint in address and port and is still accepted. A local
  // session skips the comparison, but a null sender is refused all the same.
  const sockaddr_in stranger = loopback(40000, 0x7f000009);
  EXPECT_TRUE(local.matchSourceAddress(&stranger));
  EXPECT_FALSE(local.matchSourceAddress(nullptr));

  ASSERT_TRUE(local.addOutgoingData(bytes("to self"), 7));
  sockaddr_in to{};
  EXPECT_EQ("to self", takeOutgoing(local, &to));
  EXPECT_TRUE(sameAddress(loopback(5070), to));
}

// Taking every source does not depend on an endpoint, but sending does. Without one a datagram
// needs an address of its own, and one that has none is refused and not queued.
TEST_F(UDPSessionTest, LocalSessionWithoutEndpointMatchesButHasNoDestination) {
  CUDPSession local("local", true);
  EXPECT_FALSE(local.isDestinationValid());
  const sockaddr_in from = loopback(5060);
  EXPECT_TRUE(local.matchSourceAddress(&from));
  EXPECT_FALSE(local.addOutgoingData(bytes("lost"), 4));
  EXPECT_FALSE(local.hasOutgoingData());
  const sockaddr_in to = loopback(6000);
  EXPECT_TRUE(local.addOutgoingData(bytes("addressed"), 9, &to));
  sockaddr_in got{};
  EXPECT_EQ("addressed", takeOutgoing(local, &got));
  EXPECT_TRUE(sameAddress(to, got));
}
#endif

// ---------------------------------------------------------------------------
// Outgoing data

TEST_F(UDPSessionTest, OutgoingGoesToTheGivenAddressElseTheDestination) {
  auto s = makeSession("peer");
  ASSERT_TRUE(s->setDestinationAddress("127.0.0.1", 5060, false));
  const sockaddr_in unspecified = loopback(9999, INADDR_ANY);
  const sockaddr_in elsewhere = loopback(6000);

  EXPECT_TRUE(s->addOutgoingData(bytes("default"), 7));
  EXPECT_TRUE(s->addOutgoingData(bytes("unspecified"), 11, &unspecified));
  EXPECT_TRUE(s->addOutgoingData(bytes("elsewhere"), 9, &elsewhere));
  EXPECT_TRUE(s->hasOutgoingData());

  sockaddr_in to{};
  EXPECT_EQ("default", takeOutgoing(*s, &to));
  EXPECT_TRUE(sameAddress(loopback(5060), to));
  EXPECT_EQ("unspecified", takeOutgoing(*s, &to));
  EXPECT_TRUE(sameAddress(loopback(5060), to));
  EXPECT_EQ("elsewhere", takeOutgoing(*s, &to));
  EXPECT_TRUE(sameAddress(elsewhere, to));
  EXPECT_EQ("<none>", takeOutgoing(*s));
}

TEST_F(UDPSessionTest, OutgoingWithoutUsableAddressIsRefusedAndTraced) {
  // Made first and therefore destroyed last, so the sessions below live and die while tracing
  // still points into the capture's folder.
  TraceCapture capture;
  auto none = makeSession("nowhere");
  EXPECT_FALSE(none->addOutgoingData(bytes("lost"), 4));
  const sockaddr_in unspecified = loopback(5060, INADDR_ANY);
  EXPECT_FALSE(none->addOutgoingData(bytes("lost"), 4, &unspecified));

  auto portZero = makeSession("port zero");
  // Port 0 is accepted here and refused only when a datagram is added, so a successful call does
  // not yet mean that the session can send.
  ASSERT_TRUE(portZero->setDestinationAddress("127.0.0.1", 0, false));
  EXPECT_FALSE(portZero->addOutgoingData(bytes("lost"), 4));
  const sockaddr_in addressedPortZero = loopback(0);
  auto peer = makeSession("peer");
  ASSERT_TRUE(peer->setDestinationAddress("127.0.0.1", 5060, false));
  // A given address with port 0 is an error and no reason to fall back: the datagram is refused
  // although the session's own destination is usable.
  EXPECT_FALSE(peer->addOutgoingData(bytes("lost"), 4, &addressedPortZero));

  EXPECT_FALSE(none->hasOutgoingData());
  EXPECT_FALSE(portZero->hasOutgoingData());
  EXPECT_FALSE(peer->hasOutgoingData());
  // One scope for each of the four refusals above. count() compares the text without removing
  // nesting marks, so these scopes have to be opened at the outermost level.
  EXPECT_EQ(4, capture.count("+- CUDPSession::addOutgoingData()"));
}

TEST_F(UDPSessionTest, OutgoingLongerThanASlotIsRefusedAndTraced) {
  TraceCapture capture;
  auto s = makeSession("peer");
  ASSERT_TRUE(s->setDestinationAddress("127.0.0.1", 5060, false));
  // Exactly one slot is the longest datagram allowed. One byte more is refused whole instead of
  // being cut, so the queue holds just the full one afterwards, and the accepted call leaves no
  // scope in the trace.
  const std::string full(CPacketQueue::kDefaultSlotSize, 'x');
  EXPECT_TRUE(s->addOutgoingData(bytes(full), full.size()));
  const std::string tooLong = full + "y";
  EXPECT_FALSE(s->addOutgoingData(bytes(tooLong), tooLong.size()));
  EXPECT_EQ(full, takeOutgoing(*s));
  EXPECT_FALSE(s->hasOutgoingData());
  EXPECT_EQ(1, capture.count("+- CUDPSession::addOutgoingData()"));
}

TEST_F(UDPSessionTest, QueuesHoldTheVariantsNumberOfDatagrams) {
  auto s = makeSession("peer");
  ASSERT_TRUE(s->setDestinationAddress("127.0.0.1", 5060, false));
  const sockaddr_in from = loopback(5060);
  // Five more than fit. A full queue still accepts the new datagram and drops its oldest: with 80
  // slots "0" to "84" go in, "0" to "4" are lost, and "5" is the first to come out.
  for (int i = 0; i < CUDPSession::kQueueSlots + 5; ++i) {
    const std::string text = std::to_string(i);
    ASSERT_TRUE(s->addOutgoingData(bytes(text), text.size()));
    ASSERT_TRUE(s->addIncomingData(&from, bytes(text), text.size()));
  }
#if QX_SHARED_MEDIA
  EXPECT_EQ(80, CUDPSession::kQueueSlots);
#else
  EXPECT_EQ(100, CUDPSession::kQueueSlots);
#endif
  // The oldest five were dropped.
  EXPECT_EQ("5", takeOutgoing(*s));
  EXPECT_EQ("5", takeIncoming(*s));
  EXPECT_FALSE(s->addIncomingData(nullptr, bytes("x"), 1));
}

// ---------------------------------------------------------------------------
// Dispatch of received datagrams

TEST_F(UDPSessionTest, EveryMatchingSessionGetsItsOwnCopy) {
  auto first = makeSession("first");
  auto second = makeSession("second");
  auto otherPort = makeSession("other port");
  // It knows the sender as its destination only, which must not be enough to receive from it.
  auto neverSet = makeSession("never set");
  ASSERT_TRUE(first->setDestinationAddress("127.0.0.1", 5060, true));
  ASSERT_TRUE(second->setSourceAddress("127.0.0.1", 5060));
  ASSERT_TRUE(otherPort->setSourceAddress("127.0.0.1", 5061));
  ASSERT_TRUE(neverSet->setDestinationAddress("127.0.0.1", 5060, false));

  BorrowingSessions list;
  for (auto* s : {first.get(), second.get(), otherPort.get(), neverSet.get()}) {
    EXPECT_TRUE(list.add(s));
  }
  const sockaddr_in from = loopback(5060);
  // The result is the number of sessions that took a copy: two of the four here. A null sender and
  // a datagram longer than a slot reach no queue and give 0.
  EXPECT_EQ(2u, list.dispatchIncomingData(&from, bytes("INVITE"), 6));

  sockaddr_in got{};
  EXPECT_EQ("INVITE", takeIncoming(*first, &got));
  EXPECT_TRUE(sameAddress(from, got));
  EXPECT_EQ("INVITE", takeIncoming(*second, &got)) << "the first reader took the only copy";
  EXPECT_TRUE(sameAddress(from, got));
  EXPECT_FALSE(otherPort->hasIncomingData());
  EXPECT_FALSE(neverSet->hasIncomingData());

  EXPECT_EQ(0u, list.dispatchIncomingData(nullptr, bytes("x"), 1));
  const std::string tooLong(CPacketQueue::kDefaultSlotSize + 1, 'x');
  EXPECT_EQ(0u, list.dispatchIncomingData(&from, bytes(tooLong), tooLong.size()));
  EXPECT_FALSE(first->hasIncomingData());
}

#if QX_SHARED_MEDIA
// An RTP header (version 2, PCMU) with the given SSRC and a one-byte payload
// that names the packet.
std::string rtpPacket(uint32_t ssrc, char tag, unsigned type = 0) {
  // 0x80 puts version 2 in the top two bits and leaves the other flags and counts at zero. Then
  // come the type, sequence number 1 and a zero timestamp; with the SSRC and the tag this makes 13
  // bytes, the length nextTaken() looks for.
  std::string p = {'\x80', static_cast<char>(type), 0, 1, 0, 0, 0, 0};
  // The SSRC goes out in network order, highest byte first: 2 becomes 0, 0, 0, 2.
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(ssrc >> shift));
  p.push_back(tag);
  return p;
}

// What a session took next: the naming byte of a packet made above (and of
// the test's RTCP packet), anything else whole.
std::string nextTaken(CUDPSession& s) {
  // Both sides of the comparison are plain char, so it holds whether char is signed or not.
  // "hello" has neither the length nor the first byte and is returned whole.
  const std::string d = takeIncoming(s);
  return d.size() == 13 && d[0] == '\x80' ? d.substr(12) : d;
}

// Two calls with a peer that sends both from one port (as this phone itself
// does): each call takes its own stream, never the other's.
TEST_F(UDPSessionTest, SessionsSharingASourceEachTakeTheirOwnRtpStream) {
  auto a = makeSession("a");
  auto b = makeSession("b");
  auto other = makeSession("other port");
  ASSERT_TRUE(a->setDestinationAddress("127.0.0.1", 5060, true));
  ASSERT_TRUE(b->setDestinationAddress("127.0.0.1", 5060, true));
  ASSERT_TRUE(other->setSourceAddress("127.0.0.1", 5061));
  BorrowingSessions list;
  for (auto* s : {a.get(), b.get(), other.get()}) ASSERT_TRUE(list.add(s));

  const sockaddr_in shared = loopback(5060);
  const sockaddr_in alone = loopback(5061);
  const std::string notRtp = "hello";
  // The second byte, 0xc8 or 200, marks an RTCP sender report. Read as RTP it would be the marker
  // bit with payload type 72, so the version bits alone cannot tell the two apart. It has 13 bytes
  // as well, so nextTaken() shortens it to "r".
  const std::string rtcp = {'\x80', '\xc8', 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 'r'};
  struct Case {
    const char* what;
    const sockaddr_in* from;
    std::string datagram;
    std::string a, b, other;  // what each takes ("<none>": nothing)
  } cases[] = {
      {"the first stream goes to the first session", &shared, rtpPacket(1, '1'), "1", "<none>", "<none>"},
      {"a second stream to the session that has none", &shared, rtpPacket(2, '2'), "<none>", "2", "<none>"},
      {"each keeps its own", &shared, rtpPacket(1, '3'), "3", "<none>", "<none>"},
      {"in either order", &shared, rtpPacket(2, '4'), "<none>", "4", "<none>"},
      {"what is not RTP goes to each", &shared, notRtp, notRtp, notRtp, "<none>"},
      {"RTCP on the same port goes to each", &shared, rtcp, "r", "r", "<none>"},
      {"a stream neither takes goes to each", &shared, rtpPacket(3, '5'), "5", "5", "<none>"},
      {"a session alone on its source takes any stream", &alone, rtpPacket(1, '6'), "<none>", "<none>", "6"},
      {"and a changed one", &alone, rtpPacket(9, '7'), "<none>", "<none>", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    list.dispatchIncomingData(c.from, bytes(c.datagram), c.datagram.size());
    EXPECT_EQ(c.a, nextTaken(*a));
    EXPECT_EQ(c.b, nextTaken(*b));
    EXPECT_EQ(c.other, nextTaken(*other));
  }

  // A session whose source is set again (a new offer) takes a new stream.
  ASSERT_TRUE(b->setDestinationAddress("127.0.0.1", 5060, true));
  const std::string renewed = rtpPacket(4, '8');
  list.dispatchIncomingData(&shared, bytes(renewed), renewed.size());
  EXPECT_EQ("<none>", nextTaken(*a));
  EXPECT_EQ("8", nextTaken(*b));

  // The other call gone, the one left takes what comes, its peer's new
  // stream too.
  list.removeSession(a.get());
  // Stream 1 belonged to a and b is bound to stream 4, but b is now the only session on this
  // source, so no choice between streams is made.
  const std::string after = rtpPacket(1, '9');
  EXPECT_EQ(1u, list.dispatchIncomingData(&shared, bytes(after), after.size()));
  EXPECT_EQ("9", nextTaken(*b));
}
#endif

#if !QX_SHARED_MEDIA
TEST_F(UDPSessionTest, LocalSessionGetsEveryDatagram) {
  CTransportSettings::setLocalEndpoint("127.0.0.1", 5070);
  CUDPSession local("local", true);
  auto peer = makeSession("peer");
  ASSERT_TRUE(peer->setSourceAddress("127.0.0.1", 5060));
  BorrowingSessions list;
  list.add(peer.get());
  list.add(&local);
  const sockaddr_in fromPeer = loopback(5060);
  const sockaddr_in fromStranger = loopback(5999);
  EXPECT_EQ(2u, list.dispatchIncomingData(&fromPeer, bytes("a"), 1));
  // The peer session expects port 5060, so the datagram from port 5999 reaches the local one only.
  EXPECT_EQ(1u, list.dispatchIncomingData(&fromStranger, bytes("b"), 1));
  sockaddr_in got{};
  EXPECT_EQ("a", takeIncoming(local));
  EXPECT_EQ("b", takeIncoming(local, &got));
  EXPECT_TRUE(sameAddress(fromStranger, got));
  EXPECT_EQ("a", takeIncoming(*peer));
  EXPECT_EQ("<none>", takeIncoming(*peer));
}
#endif

TEST_F(UDPSessionTest, DispatchIsTraced) {
  TraceCapture capture;
  auto s = makeSession("alice");
  ASSERT_TRUE(s->setSourceAddress("127.0.0.1", 5060));
  BorrowingSessions list;
  list.add(s.get());
  const sockaddr_in from = loopback(5060);
  const sockaddr_in stranger = loopback(5099);
  EXPECT_EQ(1u, list.dispatchIncomingData(&from, bytes("x"), 1));
  EXPECT_EQ(0u, list.dispatchIncomingData(&stranger, bytes("y"), 1));

  // Both calls open a scope, the one that finds no session included.
  EXPECT_EQ(2, capture.count("+- CUDPSessions::dispatchIncomingData()"));
  EXPECT_EQ(1, capture.count("| adding data to session 'alice'"));
#if QX_SHARED_MEDIA
  char expected[64];
  std::snprintf(expected, sizeof expected, "| Unmatched data from %15s:%5u", "127.0.0.1", 5099u);
  EXPECT_EQ(1, capture.count(expected));
#endif
}

TEST_F(UDPSessionTest, ListRefusesNullAndDuplicatesAndRemovesSessions) {
  auto a = makeSession("a");
  auto b = makeSession("b");
  BorrowingSessions list;
  EXPECT_FALSE(list.add(nullptr));
  EXPECT_TRUE(list.add(a.get()));
  EXPECT_FALSE(list.add(a.get()));
  EXPECT_TRUE(list.add(b.get()));
  EXPECT_EQ(2u, list.size());
  list.removeSession(a.get());
  // The second removal of the same session has to change nothing, so b is still counted.
  list.removeSession(a.get());
  EXPECT_EQ(1u, list.size());
  // The source is set so that a would match if it were still listed; without it a count of 0 would
  // prove nothing.
  ASSERT_TRUE(a->setSourceAddress("127.0.0.1", 5060));
  const sockaddr_in from = loopback(5060);
  EXPECT_EQ(0u, list.dispatchIncomingData(&from, bytes("x"), 1)) << "a removed session was served";
  list.removeSession(b.get());
  EXPECT_EQ(0u, list.size());
}

#if QX_SHARED_MEDIA
TEST_F(UDPSessionTest, MediaListDeletesTheSessionsItStillHolds) {
  // Leak and double-delete checks come from the sanitizer build.
  auto removed = makeSession("removed");
  {
    // The plain list is used on purpose, since BorrowingSessions would take the sessions out
    // before the list could delete them.
    CUDPSessions list;
    list.addSession(new CUDPSession("owned one"));
    list.addSession(new CUDPSession("owned two"));
    list.addSession(removed.get());
    // Taking a session out of the list hands it back to its owner. Left in, it would be deleted by
    // the list and once more by the unique_ptr.
    list.removeSession(removed.get());
    EXPECT_EQ(2u, list.size());
  }
  EXPECT_STREQ("removed", removed->name());
}
#else
TEST_F(UDPSessionTest, SipListLeavesItsSessionsToTheirOwners) {
  auto s = makeSession("account");
  {
    // The list ends while it still holds the session, which has to remain usable: below it gets a
    // source, takes a datagram and gives it back.
    CUDPSessions list;
    list.addSession(s.get());
  }
  ASSERT_TRUE(s->setSourceAddress("127.0.0.1", 5060));
  const sockaddr_in from = loopback(5060);
  EXPECT_TRUE(s->addIncomingData(&from, bytes("still here"), 10));
  EXPECT_EQ("still here", takeIncoming(*s));
}
#endif

// ---------------------------------------------------------------------------
// Dispatch of outgoing datagrams

TEST_F(UDPSessionTest, OutgoingDatagramsAreSentInListOrder) {
  auto a = makeSession("a");
  auto b = makeSession("b");
  ASSERT_TRUE(a->setDestinationAddress("127.0.0.1", 5060, false));
  ASSERT_TRUE(b->setDestinationAddress("127.0.0.1", 5062, false));
  const sockaddr_in direct = loopback(7000);
  ASSERT_TRUE(a->addOutgoingData(bytes("a1"), 2));
  ASSERT_TRUE(b->addOutgoingData(bytes("b1"), 2));
  ASSERT_TRUE(a->addOutgoingData(bytes("a2"), 2, &direct));
  BorrowingSessions list;
  list.add(a.get());
  list.add(b.get());
  FakeSocket socket;
  EXPECT_EQ(3u, list.dispatchOutgoingData(&socket));
  ASSERT_EQ(3u, socket.sent.size());
#if QX_SHARED_MEDIA
  // Media goes out in passes, each the next datagram of every session in
  // list order: one batch a pass.
  const size_t a1 = 0, b1 = 1, a2 = 2;
  EXPECT_EQ((std::vector<size_t>{2, 1}), socket.batches);
#else
  // This build empties one session before it turns to the next, so a2 goes out ahead of b1.
  const size_t a1 = 0, a2 = 1, b1 = 2;
#endif
  EXPECT_EQ("a1", socket.sent[a1].data);
  EXPECT_TRUE(sameAddress(loopback(5060), socket.sent[a1].to));
  EXPECT_EQ("a2", socket.sent[a2].data);
  EXPECT_TRUE(sameAddress(direct, socket.sent[a2].to));
  EXPECT_EQ("b1", socket.sent[b1].data);
  EXPECT_TRUE(sameAddress(loopback(5062), socket.sent[b1].to));
  EXPECT_FALSE(a->hasOutgoingData());
  EXPECT_FALSE(b->hasOutgoingData());
  // Nothing is left in the queues, so the round sends nothing. A null socket also gives 0.
  EXPECT_EQ(0u, list.dispatchOutgoingData(&socket));
  EXPECT_EQ(0u, list.dispatchOutgoingData(nullptr));
}

TEST_F(UDPSessionTest, FailedSendMovesOnToTheNextSession) {
  TraceCapture capture;
  auto a = makeSession("a");
  auto b = makeSession("b");
  ASSERT_TRUE(a->setDestinationAddress("127.0.0.1", 5060, false));
  ASSERT_TRUE(b->setDestinationAddress("127.0.0.1", 5062, false));
  for (const char* text : {"a1", "a2", "a3"}) ASSERT_TRUE(a->addOutgoingData(bytes(text), 2));
  for (const char* text : {"b1", "b2"}) ASSERT_TRUE(b->addOutgoingData(bytes(text), 2));
  BorrowingSessions list;
  list.add(a.get());
  list.add(b.get());

  FakeSocket socket;
  // Only the first datagram of a fails. That ends a's turn for this round, so a2 and a3 stay
  // queued, while b is served in full and the result counts just the two that left.
  socket.fail = [](const sockaddr_in&, const std::string& data) { return data == "a1"; };
  EXPECT_EQ(2u, list.dispatchOutgoingData(&socket));
  ASSERT_EQ(2u, socket.sent.size());
  EXPECT_EQ("b1", socket.sent[0].data);
  EXPECT_EQ("b2", socket.sent[1].data);
  EXPECT_EQ(1, capture.count("+- CUDPSessions::dispatchOutgoingData()"));
  EXPECT_EQ(1, capture.count("| Error - unable to send data."));

  // The failed datagram is gone; the rest goes out next round.
  socket.sent.clear();
  // a1 is neither kept nor tried again, although the socket would still refuse it: the round
  // starts with a2 and sends both.
  EXPECT_EQ(2u, list.dispatchOutgoingData(&socket));
  ASSERT_EQ(2u, socket.sent.size());
  EXPECT_EQ("a2", socket.sent[0].data);
  EXPECT_EQ("a3", socket.sent[1].data);
}

#if QX_SHARED_MEDIA
// A round of many calls' packets leaves in as few batches as the socket
// takes; each session's datagrams keep their order, a failed one holds back
// only its own session's rest.
TEST_F(UDPSessionTest, ManySessionsLeaveInFullBatchesEachInItsOrder) {
  constexpr int kSessions = 99;
  std::vector<std::unique_ptr<CUDPSession>> sessions;
  BorrowingSessions list;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(makeSession("call"));
    // Each call has its own port, so the check further down can tell from the datagram's number
    // where it should have gone.
    ASSERT_TRUE(sessions.back()->setDestinationAddress("127.0.0.1", static_cast<uint16_t>(20000 + i), false));
    list.add(sessions.back().get());
    const std::string first = std::to_string(i) + "a";
    ASSERT_TRUE(sessions.back()->addOutgoingData(bytes(first.c_str()), first.size()));
  }
  // Two calls have a second packet; call 40's first one fails.
  for (int i : {7, 40}) {
    const std::string second = std::to_string(i) + "b";
    ASSERT_TRUE(sessions[static_cast<size_t>(i)]->addOutgoingData(bytes(second.c_str()), second.size()));
  }
  FakeSocket socket;
  socket.fail = [](const sockaddr_in&, const std::string& data) { return data == "40a"; };
  // The first pass sends 98 of 99 datagrams, as 40a fails. The second pass sends 7b alone, because
  // 40b is held back, and that brings the count to 99 again.
  EXPECT_EQ(static_cast<size_t>(kSessions), list.dispatchOutgoingData(&socket));
  // The first pass has 99 datagrams and is split at the socket's limit, the second has one. Three
  // batches come out as long as kMostSent lies between 50 and 98; a change of that limit may need
  // another kSessions.
  EXPECT_EQ((std::vector<size_t>{CUDPSocket::kMostSent, kSessions - CUDPSocket::kMostSent, 1}), socket.batches);
  std::vector<std::string> expected;
  for (int i = 0; i < kSessions; ++i) {
    if (i != 40) expected.push_back(std::to_string(i) + "a");
  }
  expected.push_back("7b");
  std::vector<std::string> sent;
  for (const FakeSocket::Sent& s : socket.sent) {
    sent.push_back(s.data);
    // stoi() stops at the letter, so "7b" gives call 7.
    const int call = std::stoi(s.data);
    EXPECT_EQ(ntohs(s.to.sin_port), 20000 + call) << s.data;
  }
  EXPECT_EQ(sent, expected);
  // Call 40's second packet waited for the next round.
  socket.sent.clear();
  EXPECT_EQ(1u, list.dispatchOutgoingData(&socket));
  ASSERT_EQ(1u, socket.sent.size());
  EXPECT_EQ("40b", socket.sent[0].data);
}

// A stream whose process() sends through its own list once, as a stream's
// code on the sending thread may.
class SendingAgainStream : public CUDPSessionStream {
 public:
  SendingAgainStream(CUDPSession& session, CUDPSessions& list, CUDPSocket& socket)
      : m_session(session), m_list(list), m_socket(socket) {}
  void process() override {
    if (m_done) return;
    // Set before the inner dispatch, because that round runs this stream again; set afterwards,
    // process() would call itself without end.
    m_done = true;
    m_session.addOutgoingData(bytes("b1"), 2);
    m_list.dispatchOutgoingData(&m_socket);
  }

 private:
  CUDPSession& m_session;
  CUDPSessions& m_list;
  CUDPSocket& m_socket;
  bool m_done = false;
};

// Sent again from inside a round, what the round had taken goes first:
// each datagram leaves once, each session's in order.
TEST_F(UDPSessionTest, ASendFromInsideARoundKeepsEachSessionsOrder) {
  auto a = makeSession("a");
  auto b = makeSession("b");
  ASSERT_TRUE(a->setDestinationAddress("127.0.0.1", 5060, false));
  ASSERT_TRUE(b->setDestinationAddress("127.0.0.1", 5062, false));
  for (const char* text : {"a1", "a2"}) ASSERT_TRUE(a->addOutgoingData(bytes(text), 2));
  BorrowingSessions list;
  list.add(a.get());
  list.add(b.get());
  FakeSocket socket;
  // When the outer round reaches b, it has already taken a1 from its queue. The stream then queues
  // b1 and starts an inner round, which finds only a2 and b1 queued. Unless a1 is sent before
  // them, a2 would overtake it.
  SendingAgainStream stream(*b, list, socket);
  b->setRTPStream(&stream);
  list.dispatchOutgoingData(&socket);
  std::vector<std::string> sent;
  for (const FakeSocket::Sent& s : socket.sent) sent.push_back(s.data);
  EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1"}), sent);
  EXPECT_FALSE(a->hasOutgoingData());
  EXPECT_FALSE(b->hasOutgoingData());
  // The stream is declared after b and so is destroyed before it; b must not keep a pointer to it.
  b->setRTPStream(nullptr);
}
#endif

// Refills its session on every send, like a producer thread that never rests.
class RefillingSocket : public FakeSocket {
 public:
  explicit RefillingSocket(CUDPSession& session) : m_session(session) {}
  bool sendTo(const sockaddr_in& address, const char* data, size_t len) override {
    // Runs inside the send, when the datagram being sent has already left the queue. Each send so
    // replaces what it took, and the queue never runs empty.
    m_session.addOutgoingData(bytes("more"), 4);
    return FakeSocket::sendTo(address, data, len);
  }

 private:
  CUDPSession& m_session;
};

TEST_F(UDPSessionTest, OneRoundSendsAtMostOneQueueOfASession) {
  auto s = makeSession("busy");
  ASSERT_TRUE(s->setDestinationAddress("127.0.0.1", 5060, false));
  for (int i = 0; i < CUDPSession::kQueueSlots; ++i) ASSERT_TRUE(s->addOutgoingData(bytes("x"), 1));
  BorrowingSessions list;
  list.add(s.get());
  RefillingSocket socket(*s);
  // The bound is the number of slots, not an empty queue: without it this round would never end,
  // and the sessions after a busy one would never get their turn. The refilled datagrams wait for
  // the next round.
  EXPECT_EQ(static_cast<size_t>(CUDPSession::kQueueSlots), list.dispatchOutgoingData(&socket));
  EXPECT_TRUE(s->hasOutgoingData());
}

#if QX_SHARED_MEDIA
// Produces one packet per process() until it has made its quota, and checks
// that it runs under its session's lock.
class CountingStream : public CUDPSessionStream {
 public:
  CountingStream(CUDPSession& session, int quota) : m_session(session), m_quota(quota) {}
  void process() override {
    ++calls;
    bool lockedByUs = true;
    // The question has to come from another thread: the one that runs process() may hold the lock
    // itself, and a recursive lock would let it in again. The join comes before lockedByUs is
    // read, so the two threads never touch it together.
    std::thread other([&] {
      if (m_session.sessionLock().try_lock()) {
        lockedByUs = false;
        // Released at once, or the helper thread would end while still holding the session's lock.
        m_session.sessionLock().unlock();
      }
    });
    other.join();
    if (!lockedByUs) ++unlockedCalls;
    // Notes whether the queue already held something before this call adds its packet; the test
    // expects it to be empty each time.
    queuedAtCall.push_back(m_session.hasOutgoingData());
    if (made < m_quota) {
      const std::string text = "rtp" + std::to_string(made++);
      m_session.addOutgoingData(bytes(text), text.size());
    }
  }
  int calls = 0;
  int made = 0;
  int unlockedCalls = 0;
  // One entry per call of process(), in call order.
  std::vector<bool> queuedAtCall;

 private:
  CUDPSession& m_session;
  const int m_quota;
};

TEST_F(UDPSessionTest, StreamProcessingRunsBeforeEachOutgoingDequeue) {
  CUDPSession s("audio");
  ASSERT_TRUE(s.setDestinationAddress("127.0.0.1", 40000, true));
  // With a quota of 3 the round goes: make rtp0 and send it, the same for rtp1 and rtp2, then a
  // fourth call that makes nothing and leaves the queue empty, which ends the round.
  CountingStream stream(s, 3);
  s.setRTPStream(&stream);
  BorrowingSessions list;
  list.add(&s);
  FakeSocket socket;
  EXPECT_EQ(3u, list.dispatchOutgoingData(&socket));
  ASSERT_EQ(3u, socket.sent.size());
  EXPECT_EQ("rtp0", socket.sent[0].data);
  EXPECT_EQ("rtp2", socket.sent[2].data);
  // One call before each of the three dequeues, and one that found nothing.
  EXPECT_EQ(4, stream.calls);
  EXPECT_EQ(0, stream.unlockedCalls);
  for (bool queued : stream.queuedAtCall) EXPECT_FALSE(queued) << "a packet waited a round";

  // getOutgoingData runs the stream first, too.
  CountingStream more(s, 1);
  // Takes the place of the first stream. The new one counts from zero, so the packet is called
  // rtp0 again.
  s.setRTPStream(&more);
  EXPECT_EQ("rtp0", takeOutgoing(s));
  EXPECT_EQ(1, more.calls);
  // Without a stream the session only looks into its queue, so the call count stays at 1. Both
  // streams are also destroyed before s, which must not point to them by then.
  s.setRTPStream(nullptr);
  EXPECT_EQ("<none>", takeOutgoing(s));
  EXPECT_EQ(1, more.calls);
}
#endif

// Real sockets on loopback: a session's datagram goes out through
// dispatchOutgoingData, arrives at a second socket, and is dispatched from
// there to the session that expects that sender.
TEST_F(UDPSessionTest, DatagramsTravelThroughRealSocketsOnLoopback) {
  CUDPSocket sender;
  CUDPSocket receiver;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real numbers are
  // known only after binding, which is why the sessions are set up after this.
  ASSERT_TRUE(sender.bindToLocalAddr(0));
  ASSERT_TRUE(receiver.bindToLocalAddr(0));
  ASSERT_NE(0, sender.localPort());
  ASSERT_NE(0, receiver.localPort());
  receiver.setTimeout(50);

  auto out = makeSession("out");
  ASSERT_TRUE(out->setDestinationAddress("127.0.0.1", receiver.localPort(), true));
  auto in = makeSession("in");
  ASSERT_TRUE(in->setSourceAddress("127.0.0.1", sender.localPort()));
  auto other = makeSession("other");
  // Expects datagrams from the receiver's own port, from which nothing is sent here, so it has to
  // stay empty.
  ASSERT_TRUE(other->setSourceAddress("127.0.0.1", receiver.localPort()));

  BorrowingSessions sending;
  sending.add(out.get());
  BorrowingSessions receiving;
  receiving.add(in.get());
  receiving.add(other.get());

  const std::string message = "OPTIONS sip:127.0.0.1 SIP/2.0\r\n\r\n";
  ASSERT_TRUE(out->addOutgoingData(bytes(message), message.size()));
  ASSERT_EQ(1u, sending.dispatchOutgoingData(&sender));

  std::vector<char> buffer(CPacketQueue::kDefaultSlotSize + 1);
  sockaddr_in from{};
  size_t len = 0;
  bool got = false;
  for (int i = 0; i < 40 && !got; ++i) {  // at most about 2 s
    // recvFrom() takes the room in the buffer through len and returns the datagram's length in it,
    // so it is set again before each try.
    len = CPacketQueue::kDefaultSlotSize;
    got = receiver.recvFrom(&from, buffer.data(), &len);
  }
  ASSERT_TRUE(got);
  // The sender's port is what the session "in" was told to expect; the dispatch below finds it by
  // that.
  EXPECT_EQ(sender.localPort(), ntohs(from.sin_port));
  EXPECT_EQ(1u, receiving.dispatchIncomingData(&from, reinterpret_cast<unsigned char*>(buffer.data()), len));
  sockaddr_in source{};
  EXPECT_EQ(message, takeIncoming(*in, &source));
  EXPECT_TRUE(sameAddress(from, source));
  EXPECT_FALSE(other->hasIncomingData());

}

// ---------------------------------------------------------------------------
// Transport settings

TEST_F(UDPSessionTest, TunnelModeNeedsAHostAndAValidPort) {
  struct Case {
    const char* host;
    const char* port;
    bool on;
    uint16_t parsed;
  };
  // 65535 is the largest port and 65536 would wrap to 0 in 16 bits. "80a", "-80" and " 80" are
  // texts that strtol() would read at least in part, but only plain digits count. No settings are
  // reset between the rows, so a refused pair also has to turn off the mode that an earlier row
  // turned on.
  const Case cases[] = {
      {"tunnel.example", "5000", true, 5000}, {"tunnel.example", "1", true, 1},
      {"tunnel.example", "65535", true, 65535}, {"tunnel.example", "65536", false, 0},
      {"tunnel.example", "0", false, 0},       {"tunnel.example", "", false, 0},
      {"tunnel.example", "80a", false, 0},     {"tunnel.example", "-80", false, 0},
      {"tunnel.example", " 80", false, 0},     {"", "5000", false, 0},
  };
  for (const Case& c : cases) {
    CTransportSettings::setTunnelServer(c.host, c.port);
    EXPECT_EQ(c.on, CTransportSettings::tunnelMode()) << c.host << ":" << c.port;
    // Both start with stale values, because a refused server has to clear them: a caller that
    // ignores the result gets an empty host and port 0, not an old server.
    std::string host = "stale";
    uint16_t port = 1234;
    EXPECT_EQ(c.on, CTransportSettings::tunnelServer(host, port));
    EXPECT_EQ(c.parsed, port);
    EXPECT_EQ(c.on ? std::string(c.host) : std::string(), host);
  }
  CTransportSettings::reset();
  EXPECT_FALSE(CTransportSettings::tunnelMode());
}

TEST_F(UDPSessionTest, LocalEndpointIsKeptUntilReset) {
  CTransportSettings::setLocalEndpoint("192.0.2.7", 5080);
  std::string address;
  uint16_t port = 0;
  CTransportSettings::localEndpoint(address, port);
  EXPECT_EQ("192.0.2.7", address);
  EXPECT_EQ(5080, port);
  CTransportSettings::reset();
  // Both variables still hold the first endpoint here, so the call has to overwrite them with the
  // empty values and not just leave them alone.
  CTransportSettings::localEndpoint(address, port);
  EXPECT_EQ("", address);
  EXPECT_EQ(0, port);
}

std::atomic<int> g_handlerCalls{0};

void countingHandler(void* context) {
  // The context has to come back exactly as it was registered, here as the counter's own address.
  EXPECT_EQ(&g_handlerCalls, context);
  ++g_handlerCalls;
}

void reenteringHandler(void*) {
  // Uses the settings again: this blocks for good if the handler is called
  // with their lock held.
  CTransportSettings::setLocalEndpoint("127.0.0.1", 5090);
  // Reached only if the call above returned. It ends the child process at once, without
  // destructors or exit handlers, and code 0 is what the test waits for.
  std::_Exit(0);
}

TEST_F(UDPSessionTest, NetworkErrorHandlerIsCalledOnceAndUnlocked) {
  CTransportSettings::notifyNetworkError();  // no handler: nothing happens
  g_handlerCalls = 0;
  CTransportSettings::setNetworkErrorHandler(&countingHandler, &g_handlerCalls);
  CTransportSettings::notifyNetworkError();
  EXPECT_EQ(1, g_handlerCalls.load());
  // Resetting the settings also drops the handler, so the next notification must leave the count
  // at 1.
  CTransportSettings::reset();
  CTransportSettings::notifyNetworkError();
  EXPECT_EQ(1, g_handlerCalls.load()) << "reset kept the handler";

  // In a child process with an alarm, so a lock held around the handler
  // ends as a failure instead of a hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only a handler that runs to its end gives code 0. If it is not called at all, the child ends
  // with 3; if it blocks on the settings' lock, the alarm kills the child by a signal after ten
  // seconds, which does not count as an exit with code 0.
  EXPECT_EXIT(
      {
        ::alarm(10);
        CTransportSettings::setNetworkErrorHandler(&reenteringHandler, nullptr);
        CTransportSettings::notifyNetworkError();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

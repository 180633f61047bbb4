// Exports given a handle the library never made answer neutrally; the
// video capture exports keep their fixed answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "halvek/halvek.h"

namespace {

// A pair is refused only if both conditions hold: 5001 and 5001 are equal and odd, so they fail.
// 5000 and 5000 are equal but even, and 5001 and 5003 are odd but differ, so both pairs pass.
TEST(VideoExports, PortsRefuseOnlyEqualOddPairs) {
  EXPECT_FALSE(sipVideoSetPorts(5001, 5001));
  EXPECT_TRUE(sipVideoSetPorts(5000, 5000));
  EXPECT_TRUE(sipVideoSetPorts(5000, 5002));
  EXPECT_TRUE(sipVideoSetPorts(5001, 5003));
}

// The void exports run first, so the refusals below are seen to hold even after sessions were
// enabled.
TEST(VideoExports, CaptureAnswersAreFixed) {
  sipVideoSetDimension(176, 144, 15);
  sipVideoDeleteCaptureWindow();
  sipVideoDisconnectCaptureDriver();
  sipVideoEnableSessions(true);
  EXPECT_FALSE(sipVideoConnectCaptureDriver(0));
  EXPECT_FALSE(sipVideoCreateCaptureWindow(0));
  EXPECT_FALSE(sipVideoStartCapture(true));
  EXPECT_FALSE(sipVideoStopCapture());
}

// Never dereferenced: the exports must reject it by lookup.
void* const kStranger = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000));

// Needs a library without accounts: the count must be 0 and index 0 must give null, which an
// account left over from another test would break.
TEST(StrangerHandles, UnknownHandlesGetNeutralAnswers) {
  struct BoolCase {
    const char* name;
    bool result;
  };
  // The exports run while this table is being filled, in the order listed, so all of them have
  // answered before the first check. sipSetLocalSIPPort takes no handle and must refuse even a
  // well-formed port here.
  const BoolCase bools[] = {
      {"sipIsValidAccountHandle", sipIsValidAccountHandle(kStranger)},
      {"sipIsValidHandle", sipIsValidHandle(kStranger)},
      {"sipDeleteAccount", sipDeleteAccount(kStranger)},
      {"sipSetAccountParam", sipSetAccountParam(kStranger, 4, "alice")},
      {"sipSetAccountRegistrarBySrv", sipSetAccountRegistrarBySrv(kStranger, true)},
      {"sipAcceptCall", sipAcceptCall(kStranger)},
      {"sipHangupCall", sipHangupCall(kStranger)},
      {"sipSendDTMF", sipSendDTMF(kStranger, '1')},
      {"sipTransferCallEx", sipTransferCallEx(kStranger, kStranger)},
      {"sipSubscribe", sipSubscribe(kStranger, 60, "presence", nullptr, nullptr, nullptr, nullptr)},
      {"sipRemoveNotifyMessage", sipRemoveNotifyMessage(kStranger)},
      {"sipSetLocalSIPPort", sipSetLocalSIPPort("5060")},
  };
  for (const BoolCase& c : bools) {
    EXPECT_FALSE(c.result) << c.name;
  }

  struct TextCase {
    const char* name;
    const char* result;
    const char* expected;  // null: a null answer
  };
  const TextCase texts[] = {
      {"sipGetAccountParam", sipGetAccountParam(kStranger, 0), nullptr},
      {"sipGetAccountRegistrarAddress", sipGetAccountRegistrarAddress(kStranger), nullptr},
      {"sipGetAccountRegistrarInUse", sipGetAccountRegistrarInUse(kStranger), nullptr},
      {"sipGetRemoteTarget", sipGetRemoteTarget(kStranger), nullptr},
      {"sipGetLastStatusMessage", sipGetLastStatusMessage(kStranger), nullptr},
      {"sipGetKVCodecDesc", sipGetKVCodecDesc(kStranger), ""},
      {"sipGetLocalSIPPort", sipGetLocalSIPPort(), ""},
  };
  for (const TextCase& c : texts) {
    if (c.expected == nullptr) {
      EXPECT_EQ(c.result, nullptr) << c.name;
    } else {
      // A null here ends the whole test, so the checks after this loop would not run.
      ASSERT_NE(c.result, nullptr) << c.name;
      EXPECT_STREQ(c.result, c.expected) << c.name;
    }
  }

  EXPECT_EQ(sipRegisterAccount(kStranger), nullptr);
  EXPECT_EQ(sipCreateCall(kStranger, "sip:bob@example.com", true, false, false), nullptr);
  EXPECT_EQ(sipGetAccountHandle(kStranger), nullptr);
  EXPECT_EQ(sipGetAccountHandleByIndex(0), nullptr);
  EXPECT_EQ(sipGetAccountState(kStranger), SIP_ACCOUNT_STATE_INVALID);
  EXPECT_EQ(sipGetKVCodecID(kStranger), -1);
  EXPECT_EQ(sipGetLastStatusCode(kStranger), -1);
  EXPECT_EQ(sipGetTransactionUserData(kStranger), 0U);
  EXPECT_EQ(sipGetAccountUserDataByHandle(kStranger), 0U);
  EXPECT_EQ(sipGetNumberOfCalls(kStranger), 0);
  EXPECT_EQ(sipGetNumberOfAccounts(), 0);
  // 13 is not special to unknown handles: a registrar lookup that gets no answer returns it too.
  EXPECT_EQ(sipResolveRegistrarAddrAndPort(kStranger), 13U);
}

// The arguments start with values a failing export would not plausibly write, so a null, an empty
// text or a false stored before the refusal shows up.
TEST(StrangerHandles, OutArgumentsStayUntouchedOnFailure) {
  const char* message = "kept";
  const char* body = "kept";
  EXPECT_FALSE(sipGetNotifyMessage(kStranger, &message, &body));
  EXPECT_STREQ(message, "kept");
  EXPECT_STREQ(body, "kept");

  bool use = true;
  EXPECT_FALSE(sipGetAccountUseExternalAddress(kStranger, &use));
  EXPECT_TRUE(use);
}

TEST(StrangerHandles, EmptyApplicationQueueReadsEmpty) {
  // Starts at 99 so that the 0 checked below must have been written by the call. Unlike the
  // getters above, an empty queue still sets its out argument, and the text is empty rather than
  // null.
  uint32_t len = 99;
  const char* data = sipReadApplicationMessage(&len);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data, "");
  EXPECT_EQ(len, 0U);
}

}  // namespace

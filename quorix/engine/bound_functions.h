/*
 * Holds one macro list from which the row table, the struct of typed pointers and the visitor are
 * all produced, so the three cannot disagree. Each expansion passes a different X and drops it
 * again, which means a new row reaches the table, a field and the visitor in one edit.
 * Constant-evaluated helpers then compare the list with its own numbering and with the export
 * tables of bindings/library_exports.h, and a mistake stops the build. No library is opened here:
 * a TBoundFunctions starts with null entries, and ForEachBound hands them out by reference to be
 * filled or tested.
 */
#pragma once
// The 98 library functions the program binds by their exported names, in
// binding order: (row, library, name). The row is the position a failed
// binding reports; rows the program never calls are bound all the same, so
// a library without them does not bind. Every entry is typed from the
// library's own header (decltype), so the compiler checks each signature.
#include <cstddef>
#include <string_view>

#include "bindings/library_exports.h"

// X receives bare tokens, so an expansion can turn the name into a string, look it up as ::name or
// declare a field with it. A new row needs the number equal to its index, a place inside its
// library's block and new counts in the asserts below. Putting one in the middle renumbers every
// later row, and with it the positions that failed bindings report.
#define QUORIX_BOUND_FUNCTIONS(X)                        \
  X(0, halvek, sipCreateAccount)                         \
  X(1, halvek, sipGetAccountUserDataByHandle)            \
  X(2, halvek, sipGetAccountUserDataByIndex)             \
  X(3, halvek, sipGetNumberOfAccounts)                   \
  X(4, halvek, sipSetNotificationMessage)                \
  X(5, halvek, sipDeleteAccount)                         \
  X(6, halvek, mapSIPNotifyState)                        \
  X(7, halvek, sipRegisterAccount)                       \
  X(8, halvek, sipCreateCall)                            \
  X(9, halvek, sipGetAccountHandle)                      \
  X(10, halvek, sipSetUserAgent)                         \
  X(11, halvek, sipGetRemoteTarget)                      \
  X(12, halvek, sipAcceptCall)                           \
  X(13, halvek, sipHangupCall)                           \
  X(14, halvek, sipRejectCall)                           \
  X(15, halvek, sipShutdown)                             \
  X(16, halvek, sipIsIncomingCall)                       \
  X(17, halvek, sipIsOutgoingCall)                       \
  X(18, halvek, sipGetMessageBody)                       \
  X(19, halvek, sipGetNotifyMessage)                     \
  X(20, halvek, sipRemoveNotifyMessage)                  \
  X(21, halvek, sipGetUserMessage)                       \
  X(22, halvek, sipRemoveUserMessage)                    \
  X(23, halvek, sipSetAudioPlaybackBuffer)               \
  X(24, halvek, sipSetStunServerAddress)                 \
  X(25, halvek, sipSetOutboundProxyAddrAndPort)          \
  X(26, halvek, sipSetAccountUserData)                   \
  X(27, halvek, sipIsValidHandle)                        \
  X(28, halvek, sipGetAccountState)                      \
  X(29, halvek, sipSetTransactionUserData)               \
  X(30, halvek, sipGetTransactionUserData)               \
  X(31, halvek, sipHoldCall)                             \
  X(32, halvek, sipUnholdCall)                           \
  X(33, halvek, sipSendDTMF)                             \
  X(34, halvek, sipGetKVCodecID)                         \
  X(35, halvek, sipGetKVCodecDesc)                       \
  X(36, halvek, sipTransferCall)                         \
  X(37, halvek, sipTransferCallEx)                       \
  X(38, halvek, sipSetAccountUseExternalAddress)         \
  X(39, halvek, sipGetAccountUseExternalAddress)         \
  X(40, halvek, sipSetLocalSIPPort)                      \
  X(41, halvek, sipResolveRegistrarAddrAndPort)          \
  X(42, halvek, sipGetAccountRegistrarAddress)           \
  X(43, halvek, sipGetAccountRegistrarPort)              \
  X(44, halvek, sipDetachAudioLine)                      \
  X(45, halvek, sipSetLineRecordCallback)                \
  X(46, halvek, sipSetStunFallbackDomain)                \
  X(47, halvek, sipSetDeregisterAllContacts)             \
  X(48, halvek, sipGetLastStatusCode)                    \
  X(49, halvek, sipGetLastStatusMessage)                 \
  X(50, halvek, sipSetPreferredRegisterInterval)         \
  X(51, halvek, sipSetAccountParam)                      \
  X(52, halvek, sipGetAccountParam)                      \
  X(53, halvek, sipUnregisterAccount)                    \
  X(54, halvek, sipGetTransactionAccessURL)              \
  X(55, halvek, sipSetVideoRecordCallback)               \
  X(56, halvek, sipIsVideoCall)                          \
  X(57, halvek, sipIsAudioCall)                          \
  X(58, halvek, sipSetVideoStreamData)                   \
  X(59, halvek, sipGetInfoMessage)                       \
  X(60, halvek, sipResetVideoStreamEncoder)              \
  X(61, halvek, sipSubscribeAccountForMWI)               \
  X(62, halvek, sipIsValidAccountHandle)                 \
  X(63, halvek, sipSendSessionPing)                      \
  X(64, halvek, sipSubscribeUserPresence)                \
  X(65, halvek, sipPublishPresence)                      \
  X(66, halvek, sipSubscribe)                            \
  X(67, halvek, sipGetLastStatusMessageHeader)           \
  X(68, halvek, sipSetAccountDTMFHandling)               \
  X(69, halvek, sipSetApplicationPort)                   \
  X(70, halvek, sipSendApplicationMessage)               \
  X(71, halvek, sipReadApplicationMessage)               \
  X(72, halvek, sipGetApplicationMessageSender)          \
  X(73, halvek, sipGetStunResult)                        \
  X(74, halvek, sipSetAccountRegistrarBySrv)             \
  X(75, halvek, sipGetAccountRegistrarInUse)             \
  X(76, sondel, sipAudioSetInputAudioDeviceID)           \
  X(77, sondel, sipAudioSetOutputAudioDeviceID)          \
  X(78, sondel, sipSetAudioRecordCallback)               \
  X(79, sondel, sipSetAudioDeviceLevels)                 \
  X(80, sondel, sipGetAudioDeviceLevels)                 \
  X(81, sondel, sipSetAudioLevelsCallback)               \
  X(82, sondel, sipAudioSetAEC)                          \
  X(83, sondel, sipAudioSetAECSuppression)               \
  X(84, sondel, sipAudioSetMinLookAhead)                 \
  X(85, sondel, sipAudioSetSecondaryOutputAudioDeviceID) \
  X(86, sondel, sipGetAudioLevels)                       \
  X(87, tesmar, sipSetCryptCallback)                     \
  X(88, tesmar, sipSetLocalRTPPort)                      \
  X(89, tesmar, sipEnumCaptureDriverNames)               \
  X(90, tesmar, sipInitBitmapInfo)                       \
  X(91, tesmar, sipDeleteCaptureWindow)                  \
  X(92, tesmar, sipCreateCaptureWindow)                  \
  X(93, tesmar, sipSetVideoCaptureCallback)              \
  X(94, tesmar, sipStartVideoCapture)                    \
  X(95, tesmar, sipStopVideoCapture)                     \
  X(96, tesmar, sipSetVideoEncoderSettings)              \
  X(97, tesmar, rtpSetAudioCodecAvailability)

namespace quorix::engine {

// The order of the enumerators counts: BoundRowsInOrder compares their integer values, so swapping
// two of them changes the block order it demands.
enum class TBoundLibrary { Halvek, Sondel, Tesmar };

// A plain literal type, so the table can be read in constant expressions. The name points at a
// string literal and needs no owner.
struct TBoundRow {
  int row;
  TBoundLibrary library;
  const char* name;
};

namespace bound_detail {
// Lower-case twins of the enumerators, spelled like the library tokens of the list, so that
// bound_detail::lib in a macro becomes the enumerator.
inline constexpr TBoundLibrary halvek = TBoundLibrary::Halvek;
inline constexpr TBoundLibrary sondel = TBoundLibrary::Sondel;
inline constexpr TBoundLibrary tesmar = TBoundLibrary::Tesmar;
}  // namespace bound_detail

// The comma at the end belongs to the row; the last one is allowed inside the braces of an
// initializer.
#define QUORIX_BOUND_ROW(row, lib, name) TBoundRow{row, bound_detail::lib, #name},
inline constexpr TBoundRow kBoundRows[] = {QUORIX_BOUND_FUNCTIONS(QUORIX_BOUND_ROW)};
#undef QUORIX_BOUND_ROW

// Taken from the array itself, so it follows the list without being kept by hand.
inline constexpr size_t kBoundCount = sizeof(kBoundRows) / sizeof(kBoundRows[0]);

// The library file each library is loaded from.
inline constexpr const char* BoundLibraryFile(TBoundLibrary library) {
  // Without a default label a compiler can warn when an enumerator is added and has no file here.
  // The empty string is reached only by a value outside the enumeration.
  switch (library) {
    case TBoundLibrary::Halvek: return "libhalvek.so";
    case TBoundLibrary::Sondel: return "libsondel.so";
    case TBoundLibrary::Tesmar: return "libtesmar.so";
  }
  return "";
}

// Walks the whole table; the asserts below run it at compile time, where the cost does not matter.
inline constexpr size_t BoundRowsOf(TBoundLibrary library) {
  size_t count = 0;
  for (const TBoundRow& row : kBoundRows) count += row.library == library ? 1 : 0;
  return count;
}

// Rows numbered 0.. in order, and each library's rows in one block in the
// load order halvek, sondel, tesmar.
inline constexpr bool BoundRowsInOrder() {
  // Index 75 must carry row 75. At index 76 the library goes from Halvek (0) to Sondel (1), which
  // passes; a Halvek row after that would compare 0 < 1 and fail. Values that never fall put each
  // library in one block. The test i > 0 keeps i - 1 from wrapping round at the first row.
  for (size_t i = 0; i < kBoundCount; ++i) {
    if (kBoundRows[i].row != static_cast<int>(i)) return false;
    if (i > 0 && static_cast<int>(kBoundRows[i].library) < static_cast<int>(kBoundRows[i - 1].library)) return false;
  }
  return true;
}

// Written by hand on purpose: a row dropped or added by accident changes a count and is noticed.
// The three blocks are rows 0 to 75, 76 to 86 and 87 to 97, so 76 + 11 + 11 = 98.
static_assert(kBoundCount == 98);
static_assert(BoundRowsOf(TBoundLibrary::Halvek) == 76);
static_assert(BoundRowsOf(TBoundLibrary::Sondel) == 11);
static_assert(BoundRowsOf(TBoundLibrary::Tesmar) == 11);
static_assert(BoundRowsInOrder());

// Every row names an export of its own library's generated table, and no
// name is bound twice: a list that drifts from the headers fails here.
namespace bound_detail {
// string_view entries compare by content; plain char pointers would compare addresses.
#define QUORIX_EXPORT_NAME(name) std::string_view(#name),
inline constexpr std::string_view kHalvekExports[] = {QX_HALVEK_EXPORTS(QUORIX_EXPORT_NAME)};
inline constexpr std::string_view kSondelExports[] = {QX_SONDEL_EXPORTS(QUORIX_EXPORT_NAME)};
inline constexpr std::string_view kTesmarExports[] = {QX_TESMAR_EXPORTS(QUORIX_EXPORT_NAME)};
#undef QUORIX_EXPORT_NAME

// N is deduced from the array, so one function serves tables of different lengths. It returns a
// count and not a yes or no, which lets the check also refuse a name listed twice in an export
// table.
template <size_t N>
constexpr int Occurrences(const std::string_view (&list)[N], std::string_view name) {
  int n = 0;
  for (std::string_view entry : list) n += entry == name ? 1 : 0;
  return n;
}
// Looks only in the table of the given library, so a name that another library exports still gives
// 0 and fails its row.
constexpr int ExportedBy(TBoundLibrary library, std::string_view name) {
  switch (library) {
    case TBoundLibrary::Halvek: return Occurrences(kHalvekExports, name);
    case TBoundLibrary::Sondel: return Occurrences(kSondelExports, name);
    case TBoundLibrary::Tesmar: return Occurrences(kTesmarExports, name);
  }
  return 0;
}
// Counts over the rows of all three libraries: the same name bound from two of them gives 2. Such
// a pair could not become two fields of TBoundFunctions either.
constexpr int TimesBound(std::string_view name) {
  int n = 0;
  for (const TBoundRow& row : kBoundRows) n += std::string_view(row.name) == name ? 1 : 0;
  return n;
}
}  // namespace bound_detail

// Makes two asserts per row, 196 for the list. The neighbouring string literals join, so a wrong
// row 76 would read "bound row 76: sipAudioSetInputAudioDeviceID is not an export of sondel".
#define QUORIX_BOUND_CHECK(row, lib, name)                                  \
  static_assert(bound_detail::ExportedBy(bound_detail::lib, #name) == 1,    \
                "bound row " #row ": " #name " is not an export of " #lib); \
  static_assert(bound_detail::TimesBound(#name) == 1, "bound row " #row ": " #name " is bound twice");
QUORIX_BOUND_FUNCTIONS(QUORIX_BOUND_CHECK)
#undef QUORIX_BOUND_CHECK

// One entry point per row, null while not bound.
struct TBoundFunctions {
// decltype does not evaluate its operand, so naming the function here takes its type from the
// header without making the program link to the library. The leading :: keeps the lookup on the
// global function, as the field has the same name.
#define QUORIX_BOUND_FIELD(row, lib, name) decltype(&::name) name = nullptr;
  QUORIX_BOUND_FUNCTIONS(QUORIX_BOUND_FIELD)
#undef QUORIX_BOUND_FIELD
};

// visit(row, name, entry) for every row in binding order; entry is the
// typed field.
template <class Visit>
void ForEachBound(TBoundFunctions& functions, Visit&& visit) {
// The entry is passed as an lvalue, so a visitor taking it by reference can store the address. Its
// type differs from row to row, which calls for a generic lambda or a template. The result of
// visit is ignored: a visitor that fails cannot end the walk and has to remember the failure
// itself.
#define QUORIX_BOUND_VISIT(row, lib, name) visit(row, #name, functions.name);
  QUORIX_BOUND_FUNCTIONS(QUORIX_BOUND_VISIT)
#undef QUORIX_BOUND_VISIT
}

}  // namespace quorix::engine

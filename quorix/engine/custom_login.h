#pragma once
// The custom login as the engine sees it: a provider configures one account
// slot (\Accounts\CustomLogin\) so that the user types some of its login
// values. The account poll decides when they are needed and asks through
// TCustomLoginDialog, which the user interface implements; the dialog does
// not hold the engine up: its answer comes back through a callback while
// the run timer goes on.
#include <cstdint>
#include <functional>
#include <string>

namespace quorix::foundation {
struct TSettings;
}

namespace quorix::engine {

// The four values the dialog asks for.
struct TCustomLoginValues {
  std::string userName, authUserName, displayName, password;
  bool operator==(const TCustomLoginValues&) const = default;
};

// Which rows the dialog shows: bit 0 user name, bit 1 authentication user
// name, bit 2 display name, bit 3 password.
enum TCustomLoginField : uint8_t {
  clfUserName = 1u << 0,
  clfAuthUserName = 1u << 1,
  clfDisplayName = 1u << 2,
  clfPassword = 1u << 3,
};
// The mask of the Require* settings.
uint8_t CustomLoginRequireMask(const foundation::TSettings& v);
// The mask of the Remember* settings (the values kept in the settings).
uint8_t CustomLoginRememberMask(const foundation::TSettings& v);
// Whether a required value is empty.
bool CustomLoginValueMissing(uint8_t requireMask, const TCustomLoginValues& values);
// Only the fields of mask taken from from; the others stay.
void CopyCustomLoginFields(uint8_t mask, const TCustomLoginValues& from, TCustomLoginValues& to);

// How the dialog closed: OK, Cancel, or closed by the program (the
// account's settings changed meanwhile), which is neither.
enum class TCustomLoginResult { Ok, Cancel, ClosedByProgram };

class TCustomLoginDialog {
 public:
  using Done = std::function<void(TCustomLoginResult, const TCustomLoginValues&)>;
  virtual ~TCustomLoginDialog() = default;
  // Shows the dialog with these values and the rows of requireMask, and
  // returns at once; done runs once, when it closes. A dialog already shown
  // is closed by the program first.
  virtual void ShowLogin(const TCustomLoginValues& values, uint8_t requireMask, Done done) = 0;
  virtual bool LoginShowing() const = 0;
  // Closes a shown dialog with ClosedByProgram; nothing when none shows.
  virtual void CloseByProgram() = 0;
};

}  // namespace quorix::engine

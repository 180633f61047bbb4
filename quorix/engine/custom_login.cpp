/*
 * Turns the Require and Remember settings into bit masks over the four login values, and uses such
 * masks to check for empty values or to copy chosen ones.
 */
#include "quorix/engine/custom_login.h"

#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

uint8_t CustomLoginRequireMask(const foundation::TSettings& v) {
  return uint8_t((v.RequireUsername ? clfUserName : 0) | (v.RequireAuthUsername ? clfAuthUserName : 0) |
                 (v.RequireDisplayname ? clfDisplayName : 0) | (v.RequirePassword ? clfPassword : 0));
}

uint8_t CustomLoginRememberMask(const foundation::TSettings& v) {
  // User name and password remembered, the other two not: 1 | 8 = 9.
  return uint8_t((v.RememberUsername ? clfUserName : 0) | (v.RememberAuthUsername ? clfAuthUserName : 0) |
                 (v.RememberDisplayname ? clfDisplayName : 0) | (v.RememberPassword ? clfPassword : 0));
}

// A value counts as missing only when its bit is set, so mask 0 gives false.
bool CustomLoginValueMissing(uint8_t mask, const TCustomLoginValues& v) {
  return ((mask & clfUserName) && v.userName.empty()) || ((mask & clfAuthUserName) && v.authUserName.empty()) ||
         ((mask & clfDisplayName) && v.displayName.empty()) || ((mask & clfPassword) && v.password.empty());
}

void CopyCustomLoginFields(uint8_t mask, const TCustomLoginValues& from, TCustomLoginValues& to) {
  // An empty source value is copied too and clears the target's.
  if (mask & clfUserName) to.userName = from.userName;
  if (mask & clfAuthUserName) to.authUserName = from.authUserName;
  if (mask & clfDisplayName) to.displayName = from.displayName;
  if (mask & clfPassword) to.password = from.password;
}

}  // namespace quorix::engine

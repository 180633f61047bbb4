#include "halvek/sip_dialog.h"

namespace halvek {

void SipDialog::storeReceived(const CSIPMessage& message) {
  auto copy = std::make_unique<CSIPMessage>(&message);
  if (message.isResponse()) {
    m_lastResponse = std::move(copy);
  } else {
    m_lastReceivedRequest = std::move(copy);
  }
}

}  // namespace halvek

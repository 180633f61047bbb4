#pragma once
// The pictures of the call, contact and recording lists, drawn at run time
// (the resource package has none): one set for the history and contacts
// window, one for the phone window's call history and one for its contacts,
// each addressed by the index its list uses.
#include <QIcon>

namespace quorix::ui {

// The history and contacts window's list: 0 incoming, 1 outgoing, 2
// incoming with a voice message, 3 mailbox, 4 banned number, 5 recording,
// 6 voice message.
QIcon HistoryWindowPicture(int index);
// The phone window's call history: 0 inbound, 1 outbound, 2 inbound
// without talk (missed or a message), 3 outbound not reached, 6 voice
// message. Others: none.
QIcon CallListPicture(int index);
// The phone window's contacts: 0 service name, 1 private, 2 office, 3
// mobile number, 4 contact of the service users, 5 any other contact.
QIcon ContactPicture(int index);

// Buttons of the lists and players.
enum class TListButton { Play, Stop, Delete, Speaker, ContactAdd, ContactEdit, ContactDelete, CallBack };
QIcon ListButtonPicture(TListButton button);

}  // namespace quorix::ui

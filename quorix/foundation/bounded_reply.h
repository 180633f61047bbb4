#pragma once
// Reading an HTTP reply's body with a size limit: a server that announces
// or sends more than the limit is cut off there, so a hostile or broken
// server cannot fill the program's memory.
#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <cstdint>

namespace quorix::foundation {

// How much of a reply Qt holds unread before it stops reading the socket.
inline constexpr qint64 kBoundedReadChunk = 256 * 1024;

struct TBoundedBody {
  QByteArray bytes;
  bool tooLarge = false;
};

// Collects reply's body into *into as it arrives (context scopes the
// connections; into must outlive them). Past limit bytes, announced or
// received, the reply is aborted and into->tooLarge set; what was read is
// dropped.
inline void CollectBounded(QNetworkReply* reply, int64_t limit, TBoundedBody* into, QObject* context) {
  into->bytes.clear();
  into->tooLarge = false;
  // Without a read buffer limit Qt's network thread reads the socket as
  // fast as the server sends, so a fast server can queue hundreds of
  // megabytes before the abort below is seen there.
  reply->setReadBufferSize(kBoundedReadChunk);
  const auto cut = [reply, into] {
    into->tooLarge = true;
    into->bytes.clear();
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [reply, limit, into, cut] {
    if (into->tooLarge) return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > limit) cut();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, context, [reply, limit, into, cut] {
    if (into->tooLarge) return;
    if (into->bytes.size() + reply->bytesAvailable() > limit) {
      cut();
      return;
    }
    into->bytes += reply->readAll();
  });
}

// The rest of a finished reply's body, within the limit; false when the
// body passed it.
inline bool FinishBounded(QNetworkReply* reply, int64_t limit, TBoundedBody* into) {
  if (into->tooLarge) return false;
  // A failed or aborted reply is closed: nothing more to read.
  if (!reply->isOpen()) return true;
  if (into->bytes.size() + reply->bytesAvailable() > limit) {
    into->tooLarge = true;
    into->bytes.clear();
    return false;
  }
  into->bytes += reply->readAll();
  return true;
}

}  // namespace quorix::foundation

#include "quorix/ui/list_pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <functional>

namespace quorix::ui {

namespace {

const QColor kBlue(0x3a, 0x7b, 0xd5), kGreen(0x2e, 0x9e, 0x4f), kRed(0xd9, 0x40, 0x3a), kGrey(0x70, 0x70, 0x70),
    kOrange(0xe0, 0x8a, 0x1e), kDark(0x40, 0x40, 0x40);

// Drawn at 32 pixels on a 16-unit grid: sharp at 16 and on dense screens.
QIcon Draw(const std::function<void(QPainter&)>& paint) {
  constexpr int kSize = 32;
  QPixmap pm(kSize, kSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(kSize / 16.0, kSize / 16.0);
  paint(p);
  p.end();
  return QIcon(pm);
}

void Arrow(QPainter& p, QPointF from, QPointF to, const QColor& colour) {
  p.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(from, to);
  const QPointF d = to - from;
  const double len = std::hypot(d.x(), d.y());
  const QPointF u = d / len, n(-u.y(), u.x());
  p.drawLine(to, to - u * 3.5 + n * 3.0);
  p.drawLine(to, to - u * 3.5 - n * 3.0);
}

// A handset lying in the lower left.
void Handset(QPainter& p, const QColor& colour) {
  p.setPen(QPen(colour, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath h;
  h.moveTo(1.8, 9.0);
  h.cubicTo(1.5, 12.5, 3.5, 14.5, 7.0, 14.2);
  p.drawPath(h);
  p.setPen(QPen(colour, 3.2, Qt::SolidLine, Qt::RoundCap));
  p.drawPoint(QPointF(2.0, 8.6));
  p.drawPoint(QPointF(7.4, 14.0));
}

void CallPicture(QPainter& p, bool out, const QColor& colour, bool cross) {
  Handset(p, kDark);
  if (out)
    Arrow(p, QPointF(7.5, 8.5), QPointF(14.0, 2.0), colour);
  else
    Arrow(p, QPointF(14.0, 2.0), QPointF(7.5, 8.5), colour);
  if (cross) {
    p.setPen(QPen(kRed, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10.5, 10.5), QPointF(15.0, 15.0));
    p.drawLine(QPointF(15.0, 10.5), QPointF(10.5, 15.0));
  }
}

void Tape(QPainter& p) {
  p.setPen(QPen(kBlue.darker(120), 1.4));
  p.setBrush(QColor(0xdd, 0xe8, 0xf8));
  p.drawRoundedRect(QRectF(1, 3.5, 14, 9), 1.5, 1.5);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(5, 8), 2.0, 2.0);
  p.drawEllipse(QPointF(11, 8), 2.0, 2.0);
  p.drawLine(QPointF(5, 10), QPointF(11, 10));
}

void Envelope(QPainter& p) {
  p.setPen(QPen(kGrey, 1.2));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(1.5, 3.5, 13, 9));
  p.drawLine(QPointF(1.5, 3.5), QPointF(8, 9));
  p.drawLine(QPointF(14.5, 3.5), QPointF(8, 9));
}

void Person(QPainter& p, const QColor& colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QPointF(8, 5), 3.2, 3.2);
  QPainterPath body;
  body.moveTo(2, 15);
  body.cubicTo(2, 9, 14, 9, 14, 15);
  body.closeSubpath();
  p.drawPath(body);
}

}  // namespace

QIcon HistoryWindowPicture(int index) {
  switch (index) {
    case 0: return Draw([](QPainter& p) { CallPicture(p, false, kGreen, false); });
    case 1: return Draw([](QPainter& p) { CallPicture(p, true, kBlue, false); });
    case 2:
      return Draw([](QPainter& p) {
        CallPicture(p, false, kGreen, false);
        p.setPen(Qt::NoPen);
        p.setBrush(kOrange);
        p.drawEllipse(QPointF(12.5, 12.5), 3.0, 3.0);
      });
    case 3: return Draw([](QPainter& p) { Envelope(p); });
    case 4:
      return Draw([](QPainter& p) {
        p.setPen(QPen(kRed, 2.0));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(8, 8), 6, 6);
        p.drawLine(QPointF(3.8, 12.2), QPointF(12.2, 3.8));
      });
    case 5:
      return Draw([](QPainter& p) {
        p.setPen(QPen(kGrey, 1.2));
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawEllipse(QPointF(8, 8), 3.5, 3.5);
      });
    case 6: return Draw(&Tape);
    default: return {};
  }
}

QIcon CallListPicture(int index) {
  switch (index) {
    case 0: return Draw([](QPainter& p) { CallPicture(p, false, kGreen, false); });
    case 1: return Draw([](QPainter& p) { CallPicture(p, true, kBlue, false); });
    case 2: return Draw([](QPainter& p) { CallPicture(p, false, kRed, false); });
    case 3: return Draw([](QPainter& p) { CallPicture(p, true, kGrey, true); });
    case 6: return Draw(&Tape);
    default: return {};
  }
}

QIcon ContactPicture(int index) {
  switch (index) {
    case 0:
      return Draw([](QPainter& p) {
        p.setPen(QPen(kBlue, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(8, 8), 6.2, 6.2);
        p.drawEllipse(QPointF(8, 8), 2.4, 2.4);
        p.drawLine(QPointF(10.4, 6.0), QPointF(10.4, 9.5));
        p.drawArc(QRectF(10.4, 5.5, 4.2, 6), 180 * 16, 180 * 16);
      });
    case 1:
      return Draw([](QPainter& p) {
        p.setPen(QPen(kDark, 1.3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        p.setBrush(QColor(0xf6, 0xe7, 0xc8));
        p.drawRect(QRectF(3.5, 7.5, 9, 7));
        p.setBrush(kRed);
        QPainterPath roof;
        roof.moveTo(1.5, 8);
        roof.lineTo(8, 2);
        roof.lineTo(14.5, 8);
        roof.closeSubpath();
        p.drawPath(roof);
        p.setBrush(kDark);
        p.drawRect(QRectF(7, 10.5, 2.2, 4));
      });
    case 2:
      return Draw([](QPainter& p) {
        p.setPen(QPen(kDark, 1.2));
        p.setBrush(QColor(0xc8, 0xd8, 0xee));
        p.drawRect(QRectF(3.5, 1.5, 9, 13));
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 2; ++c) p.drawRect(QRectF(5 + c * 4, 3 + r * 3, 2, 1.8));
      });
    case 3:
      return Draw([](QPainter& p) {
        p.setPen(QPen(kDark, 1.3));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(4.5, 1, 7, 14), 1.5, 1.5);
        p.setBrush(QColor(0xc8, 0xd8, 0xee));
        p.drawRect(QRectF(5.8, 2.8, 4.4, 7));
        p.setBrush(kDark);
        p.drawEllipse(QPointF(8, 12.8), 0.8, 0.8);
      });
    case 4: return Draw([](QPainter& p) { Person(p, kGrey); });
    case 5: return Draw([](QPainter& p) { Person(p, kBlue); });
    default: return {};
  }
}

QIcon ListButtonPicture(TListButton button) {
  switch (button) {
    case TListButton::Play:
      return Draw([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        QPainterPath t;
        t.moveTo(4, 2.5);
        t.lineTo(13.5, 8);
        t.lineTo(4, 13.5);
        t.closeSubpath();
        p.drawPath(t);
      });
    case TListButton::Stop:
      return Draw([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kDark);
        p.drawRect(QRectF(3.5, 3.5, 9, 9));
      });
    case TListButton::Delete:
    case TListButton::ContactDelete:
      return Draw([button](QPainter& p) {
        if (button == TListButton::ContactDelete) Person(p, kGrey);
        p.setPen(QPen(kRed, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
      });
    case TListButton::Speaker:
      return Draw([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kDark);
        QPainterPath s;
        s.moveTo(1.5, 6);
        s.lineTo(4.5, 6);
        s.lineTo(8.5, 2.5);
        s.lineTo(8.5, 13.5);
        s.lineTo(4.5, 10);
        s.lineTo(1.5, 10);
        s.closeSubpath();
        p.drawPath(s);
        p.setPen(QPen(kDark, 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(7, 4.5, 5, 7), -60 * 16, 120 * 16);
        p.drawArc(QRectF(7, 2.5, 8, 11), -60 * 16, 120 * 16);
      });
    case TListButton::ContactAdd:
      return Draw([](QPainter& p) {
        Person(p, kBlue);
        p.setPen(QPen(kGreen, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12.5, 1.5), QPointF(12.5, 7.5));
        p.drawLine(QPointF(9.5, 4.5), QPointF(15.5, 4.5));
      });
    case TListButton::ContactEdit:
      return Draw([](QPainter& p) {
        Person(p, kBlue);
        p.setPen(QPen(kOrange, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(9, 9), QPointF(15, 2.5));
      });
    case TListButton::CallBack: return Draw([](QPainter& p) { CallPicture(p, true, kGreen, false); });
  }
  return {};
}

}  // namespace quorix::ui

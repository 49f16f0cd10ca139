#include "ui/text_fit.h"

#include <QFontMetricsF>
#include <QStringList>

namespace orvu {
namespace {

constexpr char16_t kZwsp = 0x200B;
// A forced line end in every text format Qt draws, plain or styled.
constexpr char16_t kLineSeparator = 0x2028;
// Qt's own layout measures the same glyphs; the margin absorbs rounding.
constexpr qreal kSlack = 1.0;

bool hasMyanmar(const QString& text) {
  for (QChar c : text)
    if (c.unicode() >= 0x1000 && c.unicode() <= 0x109F) return true;
  return false;
}

// The pieces of a paragraph, each ending just after a place a line may end.
QStringList pieces(const QString& paragraph) {
  QStringList out;
  qsizetype start = 0;
  for (qsizetype i = 0; i < paragraph.size(); ++i) {
    const char16_t c = paragraph.at(i).unicode();
    if (c == kZwsp || c == u' ') {
      out.append(paragraph.mid(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < paragraph.size()) out.append(paragraph.mid(start));
  return out;
}

QString trimmedEnd(QString line) {
  while (!line.isEmpty() && (line.back() == u' ' || line.back().unicode() == kZwsp)) line.chop(1);
  return line;
}

}  // namespace

QString fitLines(const QString& text, const QFont& font, qreal width) {
  if (width <= 0 || !hasMyanmar(text)) return text;
  const QFontMetricsF metrics(font);
  const qreal room = width - kSlack;
  QStringList lines;
  for (const QString& paragraph : text.split(u'\n')) {
    QString line;
    for (const QString& piece : pieces(paragraph)) {
      const QString longer = line + piece;
      if (!line.isEmpty() && metrics.horizontalAdvance(trimmedEnd(longer)) > room) {
        lines.append(trimmedEnd(line));
        line = piece;
      } else {
        line = longer;
      }
    }
    lines.append(line);
  }
  return lines.join(QChar(kLineSeparator));
}

}  // namespace orvu

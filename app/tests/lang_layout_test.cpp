// Burmese as Qt really lays it out: every line of a narrow paragraph must
// begin where a syllable does.
#include <gtest/gtest.h>

#include <QFont>
#include <QTextLayout>
#include <QTextOption>

#include "core/lang_tables.h"
#include "ui/app_window.h"
#include "ui/text_fit.h"

namespace orvu {
namespace {

QFont burmeseFont() {
  QFont font(QStringLiteral("Noto Sans Myanmar"));
  font.setPixelSize(16);
  return font;
}

// The offsets (in UTF-16 units) where Qt begins the lines of `text` at `width`.
std::vector<int> lineStarts(const QString& text, qreal width) {
  QTextLayout layout(text, burmeseFont());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<int> starts;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    starts.push_back(line.textStart());
  }
  layout.endLayout();
  return starts;
}

TEST(BurmeseLayout, FittedLinesStartAtSyllablesAndNeverAtPunctuation) {
  loadAppFonts();
  waitForAppFonts();
  const QChar zwsp(0x200B);
  int wrapped = 0;
  for (const auto& entry : burmeseTable()) {
    const QString text = QString::fromUtf8(std::string(*findLangText("my", entry.key)));
    for (qreal width : {90.0, 140.0, 200.0}) {
      const QString fitted = fitLines(text, burmeseFont(), width);
      QString joined = fitted;
      joined.remove(QChar(0x2028));
      QString original = text;
      original.remove(u'\n');
      // Only line ends were added; blanks and marks where a line ends may go.
      auto bare = [&](QString s) {
        s.remove(zwsp);
        s.remove(u' ');
        return s;
      };
      EXPECT_EQ(bare(joined), bare(original)) << entry.key.data();
      for (int start : lineStarts(fitted, width)) {
        if (start == 0) continue;
        ++wrapped;
        // A Latin word wider than the line (a link, an address) may still be
        // cut anywhere; Burmese never inside a syllable.
        const QChar before = fitted.at(start - 1);
        const bool burmese = before.unicode() >= 0x1000 && before.unicode() <= 0x109F;
        EXPECT_FALSE(burmese)
            << entry.key.data() << " at width " << width << ": a line starts after U+" << std::hex
            << int(before.unicode());
        EXPECT_NE(fitted.at(start), QChar(0x104A)) << entry.key.data();
        EXPECT_NE(fitted.at(start), QChar(0x104B)) << entry.key.data();
      }
    }
  }
  EXPECT_GT(wrapped, 100);  // the widths really made the texts wrap
}

TEST(BurmeseLayout, OtherTextAndNoWidthAreLeftAlone) {
  const QString english = QStringLiteral("Connect to the fastest server");
  EXPECT_EQ(fitLines(english, burmeseFont(), 40), english);
  const QString burmese = QString::fromUtf8(std::string(*findLangText("my", "error.timedOut")));
  EXPECT_EQ(fitLines(burmese, burmeseFont(), 0), burmese);
  EXPECT_EQ(fitLines(burmese, burmeseFont(), 100000), burmese);
}

}  // namespace
}  // namespace orvu

// Lines of Burmese that Qt need not break again. Qt 6.4 lets a line break
// before almost any Myanmar character (its syllable table predates asat and
// the medials), so a paragraph is cut inside syllables however the text is
// marked. Breaking it here, at the table's syllable marks, and handing Qt
// lines that already fit leaves it nothing to cut.
#pragma once

#include <QFont>
#include <QString>

namespace orvu {

// `text` with line separators (U+2028, which every text format Qt draws
// honours) at syllable marks (U+200B) and blanks so that each line is
// at most `width` wide in `font`; a single syllable wider than that stands
// alone. Text without Myanmar letters, or a width of 0 or less, comes back
// as it is.
QString fitLines(const QString& text, const QFont& font, qreal width);

}  // namespace orvu

#pragma once

#include <QFont>
#include <QString>

namespace ardvex::ui {

// A one-line text fitted into `width` px: the font shrinks down to
// `minimumScale` of its size first, and only then is the text cut at its
// tail with an ellipsis. Labels and buttons never wrap.
struct FittedText {
  QFont font;
  QString text;
};
FittedText fitText(const QString& text, const QFont& font, double width, double minimumScale);

}  // namespace ardvex::ui

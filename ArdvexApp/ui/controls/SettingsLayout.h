#pragma once

#include <vector>

#include <QString>
#include <QWidget>

class QScrollArea;

namespace ardvex::ui {

// The settings page's fixed layout constants, in layout points (logical
// pixels). Rows line up by these, never by measuring their controls.
struct SettingsLayout {
  int controlHeight = 24;      // the least height of every row
  int controlSpacing = 8;      // between the controls of a column
  int compactFieldWidth = 75;  // one compact text field
  int actionButtonWidth = 132;
  int shortButtonWidth = 62;
  int startupPickerWidth = 105;

  // One compact field, one spacing and one action button: 215.
  int controlColumnWidth() const { return controlSpacing + compactFieldWidth + actionButtonWidth; }

  static constexpr int kLabelMinimumWidth = 230;
  static constexpr int kRowSpacing = 12;
  static constexpr int kCardPadding = 14;
  static constexpr int kCardSpacing = 8;
  static constexpr int kTitleSpacing = 8;

  // A titled section: the title (15 px semibold, wrapping), 8 px, then a
  // rounded card (radius 6, card fill, 0.5 px outline) holding `rows`
  // 14 px inside its edges, 8 px apart with a divider between each two.
  // The card takes the whole width the page offers.
  QWidget* settingsSection(const QString& title, const std::vector<QWidget*>& rows) const;

  // A row: the title (13.5 px semibold, one line, shrinking to 0.88 before
  // it is cut) takes every pixel the control column leaves, at least 230;
  // the controls sit against the right edge of a column `controlColumnWidth`
  // wide (wider only when they need more, taken from the title's share),
  // `controlSpacing` apart, vertically centred; the row is at least
  // `controlHeight` high. Neither row nor title has a tooltip of its own.
  QWidget* settingsRow(const QString& title, const std::vector<QWidget*>& controls) const;

  // The page's vertical scroll around `content`: its bar shows only while
  // the content is taller than what the page shows (an empty track where
  // nothing scrolls only takes width and says there is more).
  static QScrollArea* settingsScroll(QWidget* content);
};

// The one-line row title: shrinks, then cuts, never wraps.
class SettingsRowLabel : public QWidget {
 public:
  explicit SettingsRowLabel(const QString& text, QWidget* parent = nullptr);
  const QString& text() const { return text_; }
  // The font and text painted at the present width.
  QFont paintedFont() const;
  QString paintedText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

}  // namespace ardvex::ui

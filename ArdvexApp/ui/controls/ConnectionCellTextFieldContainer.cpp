#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"

namespace ardvex::ui {

namespace {
constexpr int kFieldInset = 6;
constexpr int kFieldHeight = 18;
constexpr double kCornerRadius = 3;
}  // namespace

ConnectionCellTextFieldContainer::ConnectionCellTextFieldContainer(bool secure, QWidget* parent)
    : QWidget(parent),
      field_(secure ? new ArdvexActivatingSecureTextField(this) : new ArdvexActivatingTextField(this)) {
  setAttribute(Qt::WA_Hover);
  QPalette colours = field_->palette();
  colours.setColor(QPalette::Text, TextCellPalette::text());
  field_->setPalette(colours);
  QPointer<ConnectionCellTextFieldContainer> self(this);
  field_->onPointerDown = [self] {
    if (self && self->isControlEnabled()) self->onActivate();
  };
  field_->onKeyCommand = [this](QKeyEvent& event) { return handleCommand(event); };
  field_->onFocusIn = [this](Qt::FocusReason) { editingBegan(); };
  field_->onFocusOut = [this](Qt::FocusReason reason) {
    // The window lost the activation or a popup took the keyboard: the
    // edit goes on and resumes when the focus comes back.
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return;
    editingEnded();
  };
  QObject::connect(field_, &QLineEdit::textEdited, this, [this] { applySanitizedEdit(); });
  applyEnabledState();
}

ConnectionCellTextFieldContainer::~ConnectionCellTextFieldContainer() {
  // The field's hooks point back here; the field dies after this body.
  field_->onFocusOut = [](Qt::FocusReason) {};
  field_->onFocusIn = [](Qt::FocusReason) {};
}

void ConnectionCellTextFieldContainer::setText(TextBinding binding) {
  text_ = std::move(binding);
  syncFieldText();
}

void ConnectionCellTextFieldContainer::setPlaceholder(const QString& placeholder) {
  field_->setPlaceholderText(placeholder);
}

void ConnectionCellTextFieldContainer::setShadowOnlyChrome(bool on) {
  flags_.shadowOnlyChrome = on;
  updateChrome();
}

void ConnectionCellTextFieldContainer::setDrawsChrome(bool on) {
  flags_.drawsChrome = on;
  updateChrome();
}

void ConnectionCellTextFieldContainer::setAlwaysShowChrome(bool on) {
  flags_.alwaysShowChrome = on;
  updateChrome();
}

void ConnectionCellTextFieldContainer::setLockedTooltip(std::optional<QString> tooltip) {
  lockedTooltip_ = std::move(tooltip);
  applyTooltip();
}

void ConnectionCellTextFieldContainer::setUnlockedTooltip(std::optional<QString> tooltip) {
  unlockedTooltip_ = std::move(tooltip);
  applyTooltip();
}

void ConnectionCellTextFieldContainer::setControlEnabled(bool enabled) {
  flags_.enabled = enabled;
  applyEnabledState();
}

void ConnectionCellTextFieldContainer::applyEnabledState() {
  const bool enabled = flags_.enabled;
  // The field stays enabled (and its text selectable by the owner); a
  // disabled cell just never lets a click or the focus reach it.
  field_->setReadOnly(!enabled);
  field_->setFocusPolicy(enabled ? Qt::TabFocus : Qt::NoFocus);
  field_->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
  QPalette colours = field_->palette();
  colours.setColor(QPalette::Text, enabled ? TextCellPalette::text() : TextCellPalette::disabledText());
  field_->setPalette(colours);
  updateChrome();
  applyTooltip();
  if (enabled) {
    setCursor(Qt::IBeamCursor);
  } else {
    unsetCursor();
  }
}

void ConnectionCellTextFieldContainer::applyTooltip() {
  const std::optional<QString>& tooltip = flags_.enabled ? unlockedTooltip_ : lockedTooltip_;
  setToolTip(tooltip.value_or(QString()));
}

void ConnectionCellTextFieldContainer::updateChrome() {
  const TextCellChrome next = textCellChrome(flags_);
  if (next == chrome_) return;
  chrome_ = next;
  update();
}

void ConnectionCellTextFieldContainer::syncFieldText() {
  const QString bound = text_.get();
  if (bound != field_->text() && !flags_.focused) field_->setText(bound);
}

void ConnectionCellTextFieldContainer::focusField() {
  if (flags_.enabled) field_->setFocus(Qt::OtherFocusReason);
}

void ConnectionCellTextFieldContainer::applySanitizedEdit() {
  const QString current = field_->text();
  const QString cleaned = sanitize ? sanitize(current) : current;
  if (cleaned != current) {
    field_->setText(cleaned);
    if (field_->hasFocus()) field_->setCursorPosition(static_cast<int>(cleaned.size()));
  }
  text_.set(cleaned);
  onTextChanged();
}

bool ConnectionCellTextFieldContainer::handleCommand(QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      endEditing();
      return true;
    case Qt::Key_Up:
      endEditing();
      onMoveSelection(-1);
      return true;
    case Qt::Key_Down:
      endEditing();
      onMoveSelection(+1);
      return true;
    case Qt::Key_Escape:
      // The desktop's cancel: the edit ends with the text it began with.
      if (field_->text() != editStartText_) {
        field_->setText(editStartText_);
        text_.set(editStartText_);
      }
      endEditing();
      return true;
    case Qt::Key_Tab:
      onTabRequest(+1);
      return true;
    case Qt::Key_Backtab:
      onTabRequest(-1);
      return true;
    default:
      return false;
  }
}

void ConnectionCellTextFieldContainer::endEditing() {
  // Clearing the focus ends the edit through the field's focus-out, which
  // commits: one path for Return, the arrows and a click elsewhere.
  field_->clearFocus();
  // Without a window the focus cannot move and no focus-out comes.
  if (flags_.focused && !field_->hasFocus()) editingEnded();
}

void ConnectionCellTextFieldContainer::editingBegan() {
  if (flags_.focused) return;  // the focus came back after a window switch or a popup
  if (!flags_.enabled) {
    field_->clearFocus();
    return;
  }
  flags_.focused = true;
  editStartText_ = field_->text();
  updateChrome();
  onActivate();
  onFocusChanged(true);
}

void ConnectionCellTextFieldContainer::editingEnded() {
  if (!flags_.focused) return;
  flags_.focused = false;
  updateChrome();
  onFocusChanged(false);
  onCommit();
}

void ConnectionCellTextFieldContainer::paintEvent(QPaintEvent*) {
  if (!flags_.drawsChrome) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = QRectF(rect());
  // The glow is drawn inside the bounds, fading inward: a widget cannot
  // paint outside itself, and an effect per cell would repaint the table.
  if (chrome_.shadowOpacity > 0 && chrome_.shadowRadius > 0) {
    const int steps = static_cast<int>(chrome_.shadowRadius);
    for (int i = 0; i < steps; ++i) {
      QColor ring = chrome_.shadowColor;
      ring.setAlphaF(static_cast<float>(chrome_.shadowOpacity * (steps - i) / (steps + 1)));
      QPainterPath path;
      path.addRoundedRect(bounds.adjusted(i + 0.5, i + 0.5, -i - 0.5, -i - 0.5), kCornerRadius, kCornerRadius);
      painter.strokePath(path, QPen(ring, 1));
    }
  }
  const double inset = chrome_.borderWidth / 2;
  QPainterPath body;
  body.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), kCornerRadius, kCornerRadius);
  if (chrome_.background.alpha() > 0) painter.fillPath(body, chrome_.background);
  if (chrome_.borderWidth > 0 && chrome_.borderColor.alpha() > 0) {
    painter.strokePath(body, QPen(chrome_.borderColor, chrome_.borderWidth));
  }
}

void ConnectionCellTextFieldContainer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  field_->setGeometry(kFieldInset, (height() - kFieldHeight) / 2, std::max(width() - 2 * kFieldInset, 0), kFieldHeight);
}

void ConnectionCellTextFieldContainer::mousePressEvent(QMouseEvent* event) {
  if (flags_.enabled) {
    onActivate();
    field_->setFocus(Qt::MouseFocusReason);
  }
  // Passed on as a plain widget does: the row under the cell still selects.
  QWidget::mousePressEvent(event);
}

void ConnectionCellTextFieldContainer::enterEvent(QEnterEvent*) {
  if (!window()->isActiveWindow()) return;  // hover counts in the active window only
  flags_.hovered = true;
  updateChrome();
  onHoverChanged(true);
}

void ConnectionCellTextFieldContainer::leaveEvent(QEvent*) {
  if (!flags_.hovered) return;
  flags_.hovered = false;
  updateChrome();
  onHoverChanged(false);
}

}  // namespace ardvex::ui

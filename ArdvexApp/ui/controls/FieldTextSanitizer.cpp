/*
 * Cleans a cell's text through a UTF-8 round trip; composition runs first, so the
 * control-character filter works on the composed form.
 */
#include "ArdvexApp/ui/controls/FieldTextSanitizer.h"

#include "ArdvexApp/state/model/TextFilters.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::ui {

QString sanitizeFieldText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  const std::string composed = platform::nfcComposed(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  return QString::fromStdString(app::removeControlCharacters(composed));
}

}  // namespace ardvex::ui

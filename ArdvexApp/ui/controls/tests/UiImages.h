#pragma once

// Pictures of widgets into ui-images/ of the build tree, for a person to
// look at what a test drove; every widget test program shares this one.

#include <string>

#include <QDir>
#include <QString>
#include <QWidget>

namespace ardvex::ui::testing {

inline void saveImage(QWidget& widget, const std::string& name) {
  QDir().mkpath(QStringLiteral(ARDVEX_UI_IMAGES_DIR));
  widget.grab().save(QStringLiteral(ARDVEX_UI_IMAGES_DIR) + "/" + QString::fromStdString(name) + ".png");
}

}  // namespace ardvex::ui::testing

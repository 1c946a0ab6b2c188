/*
 * Picks the text that names a connection row, falling from name to host to a fixed placeholder and
 * stopping at the first that is not empty.
 */
#include "ArdvexApp/ui/controls/ConnectionRowTitle.h"

#include <QUrl>

namespace ardvex::ui {

ConnectionRowTitle connectionRowTitle(const app::ArdvexConnection& connection) {
  const QString name = QString::fromStdString(connection.name).trimmed();
  if (!name.isEmpty()) return {name, false};
  const QString host = QString::fromStdString(connection.host).trimmed();
  const QUrl url(host, QUrl::StrictMode);
  if (url.isValid()) {
    // Fully encoded, an international host name appears in its ASCII form.
    const QString urlHost = url.host(QUrl::FullyEncoded);
    if (!urlHost.isEmpty()) return {urlHost, false};
  }
  if (!host.isEmpty()) return {host, false};
  return {QStringLiteral("Ardvex Name"), true};
}

}  // namespace ardvex::ui

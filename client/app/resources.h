// The application's bundled artwork and font.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

// Images by name: "Logo-s", "authorized-i", "authorized-i-h", the tab images "status-i",
// "status-i-h", "statistics-i", "statistics-i-h", "message-i", "message-i-h", "route-i",
// "route-i-h", "about-i", "about-i-h", and "NSStatusAvailable", "NSStatusPartiallyAvailable",
// "NSStatusUnavailable". A null icon/image for an unknown name.
QIcon imageNamed(const QString& name);
// Rendered at `size` device-independent pixels.
QImage imageNamed(const QString& name, const QSize& size);
bool hasImageNamed(const QString& name);

// Registers "RobotoCondensed-Regular" once; returns its family name, or the empty text when the
// font could not be loaded.
QString robotoCondensedFamily();
QFont robotoCondensed(qreal pointSize);

// Loads the Qt resources compiled into the client library (call once, before any use).
void initClientResources();

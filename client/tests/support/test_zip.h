#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace velmira::test {

// A ZIP archive of the entries (name, bytes) in order, made with libzip.
QByteArray zipOf(const QList<QPair<QString, QByteArray>> &entries);

// The archive with every declared uncompressed size set to `declared`: the
// entries inflate to far more than they claim.
QByteArray lyingAboutSizes(QByteArray archive, quint32 declared);

} // namespace velmira::test

#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

namespace velmira::test {

// The resident set ("VmRSS") or its peak ("VmHWM") of this process in KiB, or
// -1 where /proc is missing.
inline qint64 processMemoryKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace velmira::test

#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <functional>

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

// What the mappings of /proc/self/smaps for which `which(start, path)` holds
// have resident, in KiB: in all, and the part the process wrote to
// ("Anonymous"); the rest mirrors their files. Both -1 where /proc is missing.
struct MappedKib {
    qint64 resident = 0;
    qint64 anonymous = 0;
};

inline MappedKib mappedKib(const std::function<bool(quintptr start, const QByteArray &path)> &which)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return {-1, -1};
    MappedKib kib;
    bool counted = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A mapping's own line: "start-end perms offset device inode [path]".
        if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
            const quintptr start = fields[0].left(fields[0].indexOf('-')).toULongLong(nullptr, 16);
            counted = which(start, fields.mid(5).join(' '));
        } else if (counted && fields.value(0) == "Rss:") {
            kib.resident += fields.value(1).toLongLong();
        } else if (counted && fields.value(0) == "Anonymous:") {
            kib.anonymous += fields.value(1).toLongLong();
        }
    }
    return kib;
}

} // namespace velmira::test

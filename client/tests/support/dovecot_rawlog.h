#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>

namespace velmira::test {

// What went over the wire of a Dovecot whose rawlog writes into a folder:
// commands the client sent, and the bytes each way.
struct Wire {
    int commands = 0;
    qint64 sent = 0;
    qint64 received = 0;
};

// Everything the rawlog holds so far, without Dovecot's time stamps; client
// lines that start with a tag are commands ("DONE" is none).
inline Wire wireSoFar(const QString &dir)
{
    Wire wire;
    static const QRegularExpression stamp(QStringLiteral("^\\d+\\.\\d+ "));
    static const QRegularExpression command(QStringLiteral("^\\S+ [A-Za-z]"));
    for (const QFileInfo &file : QDir(dir).entryInfoList(QDir::Files)) {
        QFile in(file.absoluteFilePath());
        if (!in.open(QIODevice::ReadOnly))
            continue;
        const bool sent = file.fileName().endsWith(QLatin1String(".in"));
        if (!sent && !file.fileName().endsWith(QLatin1String(".out")))
            continue;
        while (!in.atEnd()) {
            QByteArray raw = in.readLine();
            if (raw.endsWith('\n'))
                raw.chop(1);
            QString line = QString::fromLatin1(raw.left(64));
            const qsizetype stampLength = stamp.match(line).capturedLength();
            (sent ? wire.sent : wire.received) += raw.size() - stampLength + 1;
            if (sent && command.match(line.mid(stampLength)).hasMatch())
                ++wire.commands;
        }
    }
    return wire;
}

} // namespace velmira::test

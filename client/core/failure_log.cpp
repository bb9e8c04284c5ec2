/*
 * Turns a caught exception into one log line: failureSummary extracts, redacts and shortens its
 * text, and logFailure adds the area and operation and picks the severity.
 */
#include "core/failure_log.h"

#include "core/url_redaction.h"

namespace velmira {

QString failureSummary(const std::exception_ptr &failure)
{
    if (!failure)
        return QString();
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        text = QString::fromUtf8(error.what());
    } catch (...) {
        // Nothing more can be said of a failure that is no std::exception.
        text = QStringLiteral("unknown error");
    }
    // Redaction comes before the cut, so it sees each address whole rather than one chopped at
    // character 500.
    text = redactUrlsInText(text);
    return text.size() > 500 ? text.left(500) + QStringLiteral("…") : text;
}

void logFailure(QMessageLogger::CategoryFunction category, const QString &operation,
                const std::exception_ptr &failure, QtMsgType level)
{
    QString area = QString::fromLatin1(category().categoryName());
    // Drops the eight characters of the prefix: "velmira.mail" is logged as "mail".
    if (area.startsWith(QLatin1String("velmira.")))
        area = area.mid(8);
    // One arg call fills all three places at once, so a "%1" within the failure text stays
    // literal.
    const QString line = QStringLiteral("%1: %2 failed: %3").arg(area, operation, failureSummary(failure));
    switch (level) {
    case QtDebugMsg:
        qCDebug(category).noquote() << line;
        break;
    case QtInfoMsg:
        qCInfo(category).noquote() << line;
        break;
    default:
        qCWarning(category).noquote() << line;
        break;
    }
}

} // namespace velmira

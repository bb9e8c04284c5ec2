#pragma once

#include <QString>

#include <stdexcept>
#include <utility>

namespace velmira {

// A failure reported by an operating-system facility (opening a link, saving a
// download), with a stable code for callers and a complete user-facing message.
class PlatformError : public std::runtime_error {
public:
    PlatformError(QString code, QString message)
        : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
          m_code(std::move(code)), m_message(std::move(message))
    {
    }

    const QString &code() const noexcept { return m_code; }
    const QString &message() const noexcept { return m_message; }

private:
    QString m_code;
    QString m_message;
};

} // namespace velmira

#pragma once

#include <QString>

#include <stdexcept>
#include <utility>

namespace velmira {

// A value that does not have the form it must have (a bad setting, a link that
// cannot be opened, a refused download target). The message is a complete
// user-facing sentence that callers show unchanged.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(QString message)
        : std::runtime_error(message.toStdString()), m_message(std::move(message))
    {
    }

    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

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

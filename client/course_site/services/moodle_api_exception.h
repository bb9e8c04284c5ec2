#pragma once

#include <QString>

#include <exception>
#include <string>

namespace velmira {

// The failure of every course-site operation: a complete message for the user,
// shown unchanged, and whether trying again may help (HTTP 408, 425, 429 and
// 5xx, time-outs, socket and HTTP-client failures).
class MoodleApiException : public std::exception {
public:
    explicit MoodleApiException(QString message, bool retryable = false)
        : m_message(std::move(message)), m_retryable(retryable),
          m_what((QStringLiteral("MoodleApiException(") + m_message + u')').toStdString())
    {
    }

    const QString &message() const noexcept { return m_message; }
    bool retryable() const noexcept { return m_retryable; }
    // "MoodleApiException(" + message + ")".
    QString toString() const { return QString::fromStdString(m_what); }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    bool m_retryable;
    std::string m_what;
};

// The site refused the login for wrong credentials; never retryable, so the
// session controller passes it on at once instead of trying again.
class MoodleAuthenticationException : public MoodleApiException {
public:
    explicit MoodleAuthenticationException(QString message) : MoodleApiException(std::move(message), false) {}
};

} // namespace velmira

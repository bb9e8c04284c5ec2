#pragma once

#include <QString>

#include <stdexcept>

namespace velmira {

// Stored or received text that does not have the expected shape: malformed
// JSON, a missing or mistyped field, a value out of range. The message is
// English and names what was wrong.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// A JSON value of the wrong type where a reader insists on one (a string
// where a number must be). Kept apart from FormatError because some readers
// skip a record on a format error but give up the whole document on this.
class JsonTypeError : public std::runtime_error {
public:
    explicit JsonTypeError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

} // namespace velmira

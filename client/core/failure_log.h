#pragma once

#include "core/logging.h"

#include <QString>

#include <exception>

namespace velmira {

// What a failure says, fit for a log: the exception's own text with every
// web address redacted (a login or token in a URL never reaches the log),
// cut to 500 characters.
// "unknown error" for what is no std::exception, "" for none.
QString failureSummary(const std::exception_ptr &failure);

// Logs "<area>: <operation> failed: <summary>" in `category` ("mail: fetch
// of folder INBOX failed: ..."), where the failure becomes what the user
// sees. `operation` names what was tried, never a secret. Warnings by
// default; info for outcomes that are expected (a wrong password, no
// network), debug for failures the program shrugs off.
void logFailure(QMessageLogger::CategoryFunction category, const QString &operation,
                const std::exception_ptr &failure, QtMsgType level = QtWarningMsg);

// The same for the failure being handled (inside a catch block).
inline void logCurrentFailure(QMessageLogger::CategoryFunction category, const QString &operation,
                              QtMsgType level = QtWarningMsg)
{
    logFailure(category, operation, std::current_exception(), level);
}

} // namespace velmira

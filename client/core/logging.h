#pragma once

#include <QLoggingCategory>

// One logging category per area of the client, named "velmira.<area>", so
// that a user's report can be traced with QT_LOGGING_RULES (for example
// "velmira.mail.debug=true"). Warnings show by default, debug lines only
// when their category is turned on. Nothing secret is ever logged: no
// password, token, cookie, mail body or URL that carries credentials.
//
// Defined in the header: every static library of the client can log without
// an order among them at link time.
#define VELMIRA_LOGGING_CATEGORY(function, name)                                                                      \
    inline const QLoggingCategory &function()                                                                         \
    {                                                                                                                  \
        static const QLoggingCategory category(name, QtWarningMsg);                                                    \
        return category;                                                                                               \
    }

namespace velmira {

VELMIRA_LOGGING_CATEGORY(lcApp, "velmira.app")             // start-up, windows, the user's folders
VELMIRA_LOGGING_CATEGORY(lcHttp, "velmira.http")           // the HTTP transport
VELMIRA_LOGGING_CATEGORY(lcMail, "velmira.mail")           // the mailbox
VELMIRA_LOGGING_CATEGORY(lcAssistant, "velmira.assistant") // Pirra and its gateway
VELMIRA_LOGGING_CATEGORY(lcRadar, "velmira.radar")         // the mail radar
VELMIRA_LOGGING_CATEGORY(lcSession, "velmira.session")     // login, the session, university systems
VELMIRA_LOGGING_CATEGORY(lcCourse, "velmira.course")       // the course site and its pages
VELMIRA_LOGGING_CATEGORY(lcTimetable, "velmira.timetable") // timetable, exams, calendar, TA courses
VELMIRA_LOGGING_CATEGORY(lcCampus, "velmira.campus")       // directory, map, campus wall, e-card
VELMIRA_LOGGING_CATEGORY(lcStudy, "velmira.study")         // study windows and documents
VELMIRA_LOGGING_CATEGORY(lcStorage, "velmira.storage")     // preferences, secure storage, caches
VELMIRA_LOGGING_CATEGORY(lcPlatform, "velmira.platform")   // desktop facilities

} // namespace velmira

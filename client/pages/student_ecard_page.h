#pragma once

#include "models/portal_account_profile.h"
#include "models/timetable_data.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velmira {

class AppSessionController;

// The six texts of the student e-card, derived afresh from the session on
// every rebuild. The student id and the residence may be empty.
struct StudentEcardData {
    QString name;
    QString studentId;
    QString college;
    QString identity;
    QString gender;
    QString residence;

    static StudentEcardData fromSources(const std::optional<PortalAccountProfile> &portal,
                                        const QString &courseSiteDisplayName, const QStringList &courseCodes,
                                        const std::optional<TimetableProfile> &timetableProfile,
                                        const QString &accountUserName);
    static StudentEcardData fromController(const AppSessionController &session);

    // The parts, exposed for their tests.
    static QString studentIdFromUsername(const QString &userName);
    static QString displayGender(const QString &gender);
    static QString collegeCode(const QString &value);
    static QString studentIdentity(const QString &level, const QString &jobs, const QStringList &courseCodes);
    // 2 postgraduate, 1 undergraduate, 0 unknown.
    static int courseLevelFromCodes(const QStringList &courseCodes);

    friend bool operator==(const StudentEcardData &, const StudentEcardData &) = default;
};

// The full-screen e-card page. It is offered only on the phone platforms.
class StudentEcardPage {
public:
    enum class Platform { Android, Ios, Fuchsia, Linux, MacOs, Windows };
    static bool supportsPlatform(Platform platform)
    {
        return platform == Platform::Android || platform == Platform::Ios;
    }
    // The platform this program was built for, unless a test forced one.
    static Platform currentPlatform();
    // Tests show the phone-only entries by forcing the answer; none restores it.
    static void setPlatformOverride(std::optional<Platform> platform);
};

} // namespace velmira

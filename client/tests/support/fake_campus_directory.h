/*
 * Answers the mail screens' directory calls from memory. The callbacks that access() hands out
 * share one State with the fake, so a test can change answers and read counters through state()
 * after handing them over. A teacher search is recorded first, may then wait on a gate that the
 * test settles, and picks its results only after that.
 */
#pragma once

#include "core/async_outcome.h"
#include "services/campus_directory_access.h"

#include <QList>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace velmira::test {

// A campus directory in memory behind the mail screens' view of it: a few
// offices, a teacher search answering from `teachers` (every teacher whose
// name or address contains the query), calls recorded, answers optionally
// held until released.
class FakeCampusDirectory {
public:
    struct State {
        QList<CampusDirectoryOrganization> organizations;
        QList<OfficialTeacherProfile> teachers;
        bool organizationsFail = false;
        bool holdTeacherSearches = false;
        int organizationLoads = 0;
        QStringList teacherQueries; // "query/limit"
        // One gate per search begun while holdTeacherSearches is set, in call order. The fake
        // never removes them, so the test settles the one it wants and that search goes on.
        QList<AsyncOutcome<void>> held;
        int disposals = 0;
    };

    FakeCampusDirectory() : m_state(std::make_shared<State>()) { m_state->organizations = sampleOrganizations(); }

    State &state() { return *m_state; }

    CampusDirectoryAccess access() const
    {
        CampusDirectoryAccess access;
        // The callbacks hold the state and not the fake, so the state outlives the fake for as
        // long as they need it.
        const std::shared_ptr<State> state = m_state;
        access.loadOrganizations = [state]() -> QCoro::Task<QList<CampusDirectoryOrganization>> {
            // Counted before the failure check, so loads that fail are counted too.
            ++state->organizationLoads;
            if (state->organizationsFail)
                throw std::runtime_error("directory unavailable");
            co_return state->organizations;
        };
        access.loadTeachers = [state](QString query, int limit) -> QCoro::Task<QList<OfficialTeacherProfile>> {
            state->teacherQueries << QStringLiteral("%1/%2").arg(query).arg(limit);
            if (state->holdTeacherSearches) {
                AsyncOutcome<void> gate;
                state->held << gate;
                co_await gate;
            }
            QList<OfficialTeacherProfile> found;
            // Runs after the gate, so teachers added while a search was held are found. An empty
            // query matches every teacher, and limit is only recorded, not applied.
            for (const OfficialTeacherProfile &teacher : state->teachers) {
                if (teacher.name.contains(query, Qt::CaseInsensitive) || teacher.email.contains(query, Qt::CaseInsensitive))
                    found << teacher;
            }
            co_return found;
        };
        access.dispose = [state] { ++state->disposals; };
        return access;
    }

    static OfficialTeacherProfile teacher(const QString &name, const QString &email, const QString &title,
                                          const QStringList &units)
    {
        OfficialTeacherProfile profile;
        profile.name = name;
        profile.email = email;
        profile.title = title;
        profile.unitNames = units;
        return profile;
    }

    // The library's second mailbox is also the address of the registry's staff member, so one
    // address belongs to an office and to a person.
    static QList<CampusDirectoryOrganization> sampleOrganizations()
    {
        CampusDirectoryOrganization registry;
        registry.chineseName = QStringLiteral("教务处");
        registry.englishName = QStringLiteral("Academic Registry");
        registry.shortName = QStringLiteral("AR");
        registry.office = QStringLiteral("行政楼 201");
        registry.emails = {QStringLiteral("ar@zuvi.edu.cn")};
        CampusDirectoryContact contact;
        contact.chineseName = QStringLiteral("张敏");
        contact.englishName = QStringLiteral("Zhang Min");
        contact.office = QStringLiteral("行政楼 203");
        contact.emails = {QStringLiteral("zhangmin@zuvi.edu.cn")};
        registry.contacts = {contact};
        registry.staff = {teacher(QStringLiteral("王建国"), QStringLiteral("wangjg@zuvi.edu.cn"), QStringLiteral("教授"),
                                  {QStringLiteral("教务处")})};

        CampusDirectoryOrganization library;
        library.chineseName = QStringLiteral("图书馆");
        library.englishName = QStringLiteral("Library");
        library.office = QStringLiteral("图书馆一楼");
        library.emails = {QStringLiteral("library@zuvi.edu.cn"), QStringLiteral("wangjg@zuvi.edu.cn")};
        return {registry, library};
    }

private:
    std::shared_ptr<State> m_state;
};

} // namespace velmira::test

/*
 * Gathers session, timetable, TA-course and coordinator state into one bounded payload of
 * assistant context. A caller first asks which sources are worth requesting, optionally awaits the
 * two loading coroutines, and then passes the chosen set to build(), which fills one payload
 * section per source. The section methods are synchronous and read whatever the session and
 * controllers hold at that moment, so loading has to finish before build() runs. Several sections
 * are not computed here but copied from the caller's inputs or from the coordinator's snapshot.
 * Text and list lengths are capped on the way out, and timetable clock times are converted to UTC
 * instants.
 */
#include "assistant/state/assistant_context_builder.h"

#include "core/clock.h"
#include "timetable/models/academic_calendar.h"
#include "timetable/models/campus_time.h"
#include "course_site/models/course_summary.h"
#include "models/portal_account_profile.h"
#include "timetable/models/ta_course_entry.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "state/app_session_controller.h"
#include "timetable/state/ta_course_controller.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace velmira {

namespace {

using Source = AssistantContextSource;

// The list caps bound how much one payload can carry. Where order matters, as for deadlines and
// schedule, the list is sorted before it is cut, so the earliest items survive.
constexpr qsizetype kMaxCourses = 24;
constexpr qsizetype kMaxDeadlines = 40;
constexpr qsizetype kMaxSchedule = 40;
constexpr qsizetype kMaxExams = 40;
constexpr qsizetype kMaxTaCourses = 24;
constexpr qsizetype kMaxTeachers = 8;
// An item stays listed for an hour after it falls due: at 15:00 a 14:10 deadline is still
// included, and a 13:50 one is dropped.
constexpr qint64 kDeadlineGraceSeconds = 3600;
constexpr qint64 kScheduleHorizonSeconds = 7 * 24 * 3600;

QString nameOrCode(const TimetableCourse &course)
{
    return course.name.isEmpty() ? course.code : course.name;
}

// Minutes count from campus midnight, so 540 is 09:00 on that campus day. Going through this
// conversion lets the result be compared directly with the clock's instants.
Instant campusInstant(QDate day, qint64 minutes)
{
    return zuviCampusClockToUtc(ZuviCampusDateTime::atMinutes(day, minutes));
}

} // namespace

// Keeps pointers to the four referenced objects without taking ownership, so their lifetimes stay
// the caller's responsibility.
AssistantContextBuilder::AssistantContextBuilder(AppSessionController &session,
                                                 AssistantContextCoordinator &coordinator,
                                                 TaCourseController &taCourses, Clock &clock,
                                                 OfficialAcademicCalendarRepository calendarRepository)
    : m_session(&session), m_coordinator(&coordinator), m_taCourses(&taCourses), m_clock(&clock),
      m_calendarRepository(std::move(calendarRepository))
{
}

// Helpers.

QString AssistantContextBuilder::limit(QStringView text, qsizetype max)
{
    // Runs of whitespace, including line breaks, become one space before the length is measured,
    // so padding does not use up the limit. The max argument counts UTF-16 code units, as
    // QString::size() does.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString out = text.toString().trimmed();
    out.replace(blanks, QStringLiteral(" "));
    return out.size() > max ? out.left(max) : out;
}

// Reduces text to a comparison key by dropping punctuation, spaces and letters outside a-z and the
// Han range, so "CS-101 A" becomes "cs101a". Text with none of the kept characters gives an empty
// key, which callers must test for.
QString AssistantContextBuilder::normalize(QStringView text)
{
    const QString lower = text.toString().toLower();
    QString out;
    out.reserve(lower.size());
    for (QChar c : lower) {
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || (u >= 0x3400 && u <= 0x9FFF))
            out.append(c);
    }
    return out;
}

// Links a timetable course to a course-site entry by containment of normalized keys, since the two
// share no id here. The code is tried first, then the timetable name inside the site names, then
// the site's full name inside the timetable name. For example, code "CS 101" matches full name
// "CS101: Introduction" through the key "cs101".
bool AssistantContextBuilder::courseMatches(const TimetableCourse &course, const QString &fullName,
                                            const QString &shortName)
{
    const QString haystack = normalize(QString(fullName + u' ' + shortName));
    const QString full = normalize(fullName);
    const QString code = normalize(course.code);
    const QString name = normalize(course.name);
    // QString::contains() returns true for an empty argument, so without the emptiness tests a
    // course lacking a code or name would match every site entry.
    if (!code.isEmpty() && haystack.contains(code))
        return true;
    if (name.isEmpty())
        return false;
    if (haystack.contains(name))
        return true;
    return !full.isEmpty() && name.contains(full);
}

QStringList AssistantContextBuilder::teacherNames(const QString &teacherText)
{
    // Splitting has to come before limit(), because limit() turns newlines into spaces and would
    // remove one of the separators. Commas do not separate, so "Li, Wei; Chen" gives two names.
    static const QRegularExpression separators(QStringLiteral("[;/；、\\n]+"));
    QStringList out;
    for (const QString &part : teacherText.split(separators)) {
        const QString name = limit(part, 160);
        if (name.isEmpty())
            continue;
        out << name;
        // Counts only non-empty names, so stray separators do not use up places. Repeated names
        // are kept here; courses() removes them when it merges.
        if (out.size() == kMaxTeachers)
            break;
    }
    return out;
}

// Extracts the id query parameter from an activity address and accepts it only as a whole number:
// "?id=42" yields "42", while "?id=4a", a missing id or an invalid URL yields an empty string.
QString AssistantContextBuilder::courseModuleId(const QString &address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid())
        return QString();
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("id")))
        return QString();
    const QString value = query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded).trimmed();
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    return integer.match(value).hasMatch() ? value : QString();
}

// Finds the start of the meeting's current or next session, or nothing when the calendar offers no
// date. The returned start can lie before now, because a session still in progress counts as the
// next one.
std::optional<Instant> AssistantContextBuilder::nextOccurrence(const TimetableData &timetable, Instant now,
                                                               const TimetableMeeting &meeting)
{
    const QDate today = zuviCampusDate(now);
    const std::optional<QDate> day = ZuviAcademicCalendar::nextMeetingDate(today, meeting, timetable);
    if (!day)
        return std::nullopt;
    // The end time decides, not the start. For a 09:00–10:00 meeting, 09:30 returns today's 09:00;
    // at exactly 10:00 the session counts as over and the search resumes from the following day.
    if (campusInstant(*day, meeting.endMinutes) > now)
        return campusInstant(*day, meeting.startMinutes);
    const std::optional<QDate> later = ZuviAcademicCalendar::nextMeetingDate(day->addDays(1), meeting, timetable);
    if (!later)
        return std::nullopt;
    return campusInstant(*later, meeting.startMinutes);
}

// Returns the first match in session order, so when several site courses match, their order
// decides. An empty string means that no site course matched.
QString AssistantContextBuilder::moodleCourseIdFor(const TimetableCourse &course) const
{
    for (const CourseSummary &site : m_session->courses()) {
        if (courseMatches(course, site.fullName, site.shortName))
            return QString::number(site.id);
    }
    return QString();
}

bool AssistantContextBuilder::hasUserName() const
{
    return m_session && !m_session->userName().trimmed().isEmpty();
}

// Members.

std::optional<AssistantAcademicProfileContext> AssistantContextBuilder::academicProfile() const
{
    // This and the other section methods dereference m_session unchecked; build() and
    // availableSources() test it before calling them.
    const std::optional<TimetableData> &timetable = m_session->timetable();
    const std::optional<PortalAccountProfile> &portal = m_session->portalProfile();
    const QString programme = timetable ? timetable->profile.programme.trimmed() : QString();
    const QString major = portal ? portal->majorName().trimmed() : QString();
    const QString year = timetable ? timetable->profile.year.trimmed() : QString();
    // A study year alone is not enough to produce a profile; a programme or a major must be
    // present. The one that is missing is passed on as an empty string.
    if (programme.isEmpty() && major.isEmpty())
        return std::nullopt;
    return AssistantAcademicProfileContext{limit(programme, 80), limit(major, 160), limit(year, 40)};
}

QList<AssistantCourseListEntry> AssistantContextBuilder::courses() const
{
    QList<AssistantCourseListEntry> out;
    const std::vector<CourseSummary> &enrolled = m_session->courses();
    const std::optional<TimetableData> &timetable = m_session->timetable();
    // With no enrolled site courses the timetable is the fallback. Those entries carry an empty id
    // because there is no site course to take one from.
    if (enrolled.empty()) {
        if (!timetable)
            return out;
        // The cap counts timetable positions rather than output entries, so a skipped nameless
        // course still uses one of the 24 places.
        for (qsizetype i = 0; i < timetable->courses.size() && i < kMaxCourses; ++i) {
            const TimetableCourse &course = timetable->courses.at(i);
            AssistantCourseContext entry{QString(), limit(nameOrCode(course), 240), teacherNames(course.teacher)};
            if (!entry.name.isEmpty())
                out.append(entry);
        }
        return out;
    }
    for (std::size_t i = 0; i < enrolled.size() && qsizetype(i) < kMaxCourses; ++i) {
        const CourseSummary &site = enrolled.at(i);
        AssistantCourseContext entry{QString::number(site.id), limit(site.fullName, 240), {}};
        if (timetable) {
            // Several timetable courses can match one site course, for instance separate sections,
            // so teachers are merged from all of them without duplicates. Each lookup yields at
            // most eight names, but the merged list can be longer, hence the second cut after the
            // loop.
            for (const TimetableCourse &course : timetable->courses) {
                if (!courseMatches(course, site.fullName, site.shortName))
                    continue;
                for (const QString &name : teacherNames(course.teacher)) {
                    if (!entry.teachers.contains(name))
                        entry.teachers << name;
                }
            }
        }
        entry.teachers = entry.teachers.mid(0, kMaxTeachers);
        out.append(entry);
    }
    return out;
}

QList<AssistantTermCourseContext> AssistantContextBuilder::termCourses(Instant now) const
{
    QList<AssistantTermCourseContext> out;
    const std::optional<TimetableData> &timetable = m_session->timetable();
    if (!timetable)
        return out;
    for (qsizetype i = 0; i < timetable->courses.size() && i < kMaxCourses; ++i) {
        const TimetableCourse &course = timetable->courses.at(i);
        AssistantTermCourseContext entry;
        entry.courseId = moodleCourseIdFor(course);
        entry.name = limit(nameOrCode(course), 240);
        entry.teachers = teacherNames(course.teacher);
        for (const TimetableMeeting &meeting : course.meetings) {
            const std::optional<Instant> next = nextOccurrence(*timetable, now, meeting);
            // Keeps the earliest session across the course's meetings and takes the room from that
            // same meeting, so the two fields must be updated together. On a tie the meeting
            // listed first wins.
            if (next && (!entry.nextStartsAt || *next < *entry.nextStartsAt)) {
                entry.nextStartsAt = next;
                entry.nextRoom = limit(meeting.room, 80);
            }
        }
        if (!entry.name.isEmpty())
            out.append(entry);
    }
    return out;
}

QList<AssistantDeadlineContext> AssistantContextBuilder::deadlines(Instant now) const
{
    const Instant cutoff = now.plusSeconds(-kDeadlineGraceSeconds);
    // Holds pointers into the session's timeline to avoid copying items before the cut, so the
    // timeline must not change until the output loop has finished. Only items with a due date get
    // in, which is what allows the comparator to dereference dueAt unchecked.
    std::vector<const TimelineItem *> due;
    for (const TimelineItem &item : m_session->timeline()) {
        if (item.dueAt && *item.dueAt >= cutoff)
            due.push_back(&item);
    }
    // Sorting before the cap keeps the 40 earliest deadlines, and stability preserves timeline
    // order among equal due times.
    std::stable_sort(due.begin(), due.end(),
                     [](const TimelineItem *a, const TimelineItem *b) { return *a->dueAt < *b->dueAt; });
    QList<AssistantDeadlineContext> out;
    for (std::size_t i = 0; i < due.size() && qsizetype(i) < kMaxDeadlines; ++i) {
        const TimelineItem &item = *due.at(i);
        // Course and instance ids below 1 are treated as absent and sent as empty strings instead
        // of "0" or a negative number.
        out.append({QString::number(item.id), limit(item.name, 300), limit(item.courseName, 240),
                    limit(item.activityType, 80), *item.dueAt,
                    item.courseId >= 1 ? QString::number(item.courseId) : QString(), courseModuleId(item.url),
                    item.instanceId >= 1 ? QString::number(item.instanceId) : QString()});
    }
    return out;
}

// Merges timetable meetings and TA entries that overlap the window from now to seven days ahead. A
// session qualifies if it ends after now and starts before the horizon, so one in progress is
// included. Each timetable meeting adds at most one entry, its next occurrence, while a weekly TA
// entry can add two.
QList<AssistantScheduleContext> AssistantContextBuilder::schedule(Instant now) const
{
    const Instant horizon = now.plusSeconds(kScheduleHorizonSeconds);
    QList<AssistantScheduleContext> out;
    if (const std::optional<TimetableData> &timetable = m_session->timetable()) {
        for (const TimetableCourse &course : timetable->courses) {
            for (const TimetableMeeting &meeting : course.meetings) {
                const std::optional<Instant> start = nextOccurrence(*timetable, now, meeting);
                if (!start)
                    continue;
                // The end is derived from the start by duration: a meeting from minute 540 to 630
                // ends 90 × 60 = 5400 seconds after its start.
                const Instant end = start->plusSeconds(qint64(meeting.endMinutes - meeting.startMinutes) * 60);
                if (!(now < end) || !(*start < horizon))
                    continue;
                out.append({moodleCourseIdFor(course), limit(nameOrCode(course), 240), limit(meeting.room, 80),
                            *start, end});
            }
        }
    }
    if (m_taCourses) {
        const QDate today = zuviCampusDate(now);
        for (const TaCourseEntry &entry : m_taCourses->entries()) {
            // Eight days are scanned because the horizon falls partway through the eighth. On
            // Monday at 15:00, a 10:00 TA class held that morning is over, but next Monday's is
            // still within seven days and is found at offset 7.
            for (int offset = 0; offset <= 7; ++offset) {
                const QDate day = today.addDays(offset);
                // The weekday is compared with QDate::dayOfWeek(), so entries must use its
                // numbering, 1 for Monday to 7 for Sunday. The week test then receives the
                // normalized week start of the candidate day, not the day itself.
                if (day.dayOfWeek() != entry.weekday || !entry.appliesToWeek(TaCourseEntry::normalizeWeekStart(day)))
                    continue;
                const Instant start = campusInstant(day, entry.startMinutes);
                const Instant end = campusInstant(day, entry.endMinutes);
                if (!(now < end) || !(start < horizon))
                    continue;
                const QString title = entry.title.trimmed().isEmpty() ? QStringLiteral("TA课") : entry.title.trimmed();
                // The "ta:" prefix keeps TA ids apart from the numeric site course ids that share
                // this field. taCourses() reports the same entry's id without the prefix.
                out.append({QStringLiteral("ta:") + entry.id, limit(QString(QStringLiteral("TA：") + title), 220),
                            limit(entry.location, 80), start, end});
            }
        }
    }
    // Timetable meetings were appended first, so at equal start times they stay ahead of TA
    // entries. Cutting after the sort drops the latest sessions rather than the TA ones.
    std::stable_sort(out.begin(), out.end(), [](const AssistantScheduleContext &a, const AssistantScheduleContext &b) {
        return a.startsAt < b.startsAt;
    });
    return out.mid(0, kMaxSchedule);
}

AssistantExamTimetableContext AssistantContextBuilder::examTimetable() const
{
    const std::optional<TimetableData> &timetable = m_session->timetable();
    // Without a timetable the result is still a valid object whose availability reads
    // "unavailable", so a consumer can tell that apart from a timetable with no exams.
    if (!timetable)
        return {QString(), QString(), QStringLiteral("unavailable"), {}};
    AssistantExamTimetableContext out{limit(timetable->selectedSemesterId, 120),
                                      limit(timetable->selectedSemesterName, 160),
                                      examTimetableAvailabilityName(timetable->examAvailability),
                                      {}};
    // Exams keep timetable order and are not filtered by the current time, so past exams remain
    // and count towards the cap.
    for (qsizetype i = 0; i < timetable->exams.size() && i < kMaxExams; ++i) {
        const ExamTimetableEntry &exam = timetable->exams.at(i);
        out.entries.append({limit(exam.courseCode, 80), limit(exam.courseName, 240),
                            zuviCampusClockToUtc(exam.startsAt()), zuviCampusClockToUtc(exam.endsAt()),
                            limit(exam.room, 80), limit(exam.seat, 80), limit(exam.remark, 240)});
    }
    return out;
}

// Lists the TA entries as stored, with weekday, minutes and repeat rule, whereas schedule()
// expands them into dated sessions. Each item carries its own revision and that of the whole
// collection.
QList<AssistantTaCourseContext> AssistantContextBuilder::taCourses() const
{
    QList<AssistantTaCourseContext> out;
    if (!m_taCourses)
        return out;
    const qint64 collectionRevision = m_taCourses->revision();
    const QList<TaCourseEntry> &entries = m_taCourses->entries();
    for (qsizetype i = 0; i < entries.size() && i < kMaxTaCourses; ++i) {
        const TaCourseEntry &entry = entries.at(i);
        AssistantTaCourseContext context;
        context.id = limit(entry.id, 120);
        context.title = limit(entry.title, 160);
        context.location = limit(entry.location, 160);
        context.weekday = entry.weekday;
        context.startMinutes = entry.startMinutes;
        context.endMinutes = entry.endMinutes;
        context.repeatType = taCourseRepeatTypeName(entry.repeatType);
        // weekStart stays unset when the entry has none. Otherwise it becomes campus midnight at
        // the start of the normalized week, expressed as a UTC instant.
        if (entry.weekStart)
            context.weekStart = campusInstant(TaCourseEntry::normalizeWeekStart(*entry.weekStart), 0);
        context.entryRevision = entry.revision;
        context.collectionRevision = collectionRevision;
        out.append(context);
    }
    return out;
}

// Public operations.

AssistantContextPayload AssistantContextBuilder::build(const AssistantContextSourceSet &sources,
                                                       const AssistantContextInputs &inputs) const
{
    AssistantContextPayload payload;
    payload.sources = sources;
    if (!m_session)
        return payload;
    // The snapshot and the current time are each read once, so all sections describe the same
    // moment; reading the clock per section could let deadlines and schedule disagree at a
    // boundary.
    const AssistantContextSnapshot snapshot = m_coordinator ? m_coordinator->snapshot() : AssistantContextSnapshot();
    const Instant now = m_clock->now();
    for (Source source : sources) {
        switch (source) {
        case Source::academicProfile: payload.academicProfile = academicProfile(); break;
        case Source::courses: payload.courses = courses(); break;
        // The braces are required: without them the later case labels would jump past the
        // initialization of this reference, which C++ rejects. The term header is set only when
        // the timetable has courses.
        case Source::termCourses: {
            const std::optional<TimetableData> &timetable = m_session->timetable();
            if (timetable && !timetable->courses.isEmpty())
                payload.term = AssistantTermContext{limit(timetable->selectedSemesterName, 160), now};
            payload.termCourses = termCourses(now);
            break;
        }
        case Source::quorelCourseCatalog: payload.quorelCourseCatalog = inputs.quorelCourseCatalog; break;
        case Source::quorelActivity: payload.quorelActivity = inputs.quorelActivity; break;
        case Source::quorelQuizAttempt: payload.quorelQuizAttempt = inputs.quorelQuizAttempt; break;
        case Source::deadlines: payload.deadlines = deadlines(now); break;
        case Source::schedule: payload.schedule = schedule(now); break;
        case Source::academicCalendar: payload.academicCalendar = inputs.academicCalendar; break;
        case Source::examTimetable: payload.examTimetable = examTimetable(); break;
        case Source::mailSummaries:
            // Summaries supplied by the caller take precedence even if the list is empty; the
            // snapshot is used only when none were supplied.
            payload.mailSummaries = inputs.mailSummaries ? *inputs.mailSummaries : snapshot.mailSummaries;
            break;
        case Source::selectedMail: payload.selectedMail = snapshot.selectedMail; break;
        case Source::schoolActivities: payload.schoolActivities = snapshot.schoolActivities; break;
        case Source::taCourses:
            payload.taCourses = taCourses();
            // Setting the revision on the payload as well gives the consumer a value even when the
            // collection is empty and no entry carries it.
            if (m_taCourses)
                payload.taCourseCollectionRevision = m_taCourses->revision();
            break;
        case Source::currentPage: payload.currentPage = snapshot.currentPage; break;
        case Source::currentLocation: payload.currentLocation = inputs.currentLocation; break;
        }
    }
    return payload;
}

// Reports the sources that current state can support, using cheap checks rather than building the
// sections. A listed source can therefore still come out empty: one long-past due date is enough
// to offer deadlines, although deadlines() would filter it out.
AssistantContextSourceSet AssistantContextBuilder::availableSources() const
{
    AssistantContextSourceSet out;
    if (!m_session)
        return out;
    const AssistantContextSnapshot snapshot = m_coordinator ? m_coordinator->snapshot() : AssistantContextSnapshot();
    const std::optional<TimetableData> &timetable = m_session->timetable();
    const bool enrolled = !m_session->courses().empty();
    const bool timetableCourses = timetable && !timetable->courses.isEmpty();
    const auto &timeline = m_session->timeline();
    const bool anyMeeting = timetable && std::any_of(timetable->courses.cbegin(), timetable->courses.cend(),
                                                     [](const TimetableCourse &c) { return !c.meetings.isEmpty(); });
    if (academicProfile())
        out.insert(Source::academicProfile);
    if (enrolled || timetableCourses)
        out.insert(Source::courses);
    if (timetableCourses)
        out.insert(Source::termCourses);
    if (enrolled)
        out.insert(Source::quorelCourseCatalog);
    if (!timeline.empty())
        out.insert(Source::quorelActivity);
    if (std::any_of(timeline.cbegin(), timeline.cend(), [](const TimelineItem &i) { return i.dueAt.has_value(); }))
        out.insert(Source::deadlines);
    if (anyMeeting || (m_taCourses && m_taCourses->entryCount() > 0))
        out.insert(Source::schedule);
    out.insert(Source::academicCalendar);
    // Depends on a signed-in name rather than on a loaded timetable; without a timetable, build()
    // reports the exams as "unavailable".
    if (hasUserName())
        out.insert(Source::examTimetable);
    // Mail counts as available if summaries are already in the snapshot or the coordinator says it
    // can load them. In the second case loadMailSummaries() has to run first for there to be
    // anything to send.
    if (!snapshot.mailSummaries.isEmpty() || (m_coordinator && m_coordinator->canLoadMailSummaries()))
        out.insert(Source::mailSummaries);
    if (snapshot.selectedMail)
        out.insert(Source::selectedMail);
    if (!snapshot.schoolActivities.isEmpty())
        out.insert(Source::schoolActivities);
    out.insert(Source::taCourses);
    if (snapshot.currentPage)
        out.insert(Source::currentPage);
    return out;
}

// Widens availableSources() for planning. With a user name present, sources are offered even if
// their data has not arrived yet, and the quiz attempt and current location, which
// availableSources() does not list, are added as well.
AssistantContextSourceSet AssistantContextBuilder::planningSources() const
{
    AssistantContextSourceSet out = availableSources();
    const bool user = hasUserName();
    if (user) {
        for (Source source : {Source::academicProfile, Source::schedule, Source::termCourses,
                              Source::quorelCourseCatalog, Source::quorelActivity, Source::quorelQuizAttempt})
            out.insert(source);
    }
    // Matters when the session is gone: availableSources() then returns an empty set, and the
    // calendar is still offered.
    out.insert(Source::academicCalendar);
    if (user)
        out.insert(Source::examTimetable);
    out.insert(Source::currentLocation);
    return out;
}

QCoro::Task<TaCourseMutationResult> AssistantContextBuilder::ensureTaCoursesLoaded()
{
    // The QPointer local turns null if the controller has been destroyed, and it lives in the
    // coroutine frame, so the call does not read the member again. With no controller the caller
    // gets a default-constructed result rather than an error.
    QPointer<TaCourseController> controller = m_taCourses;
    if (!controller)
        co_return TaCourseMutationResult{};
    co_return co_await controller->ensureLoaded();
}

// Returns the loaded summaries to the caller, who can hand them to build() through its inputs. An
// empty list is returned when there is no coordinator, so it does not by itself prove that the
// mailbox is empty.
QCoro::Task<QList<AssistantMailSummaryContext>> AssistantContextBuilder::loadMailSummaries()
{
    QPointer<AssistantContextCoordinator> coordinator = m_coordinator;
    if (!coordinator)
        co_return QList<AssistantMailSummaryContext>{};
    co_return co_await coordinator->loadMailSummaries();
}

} // namespace velmira

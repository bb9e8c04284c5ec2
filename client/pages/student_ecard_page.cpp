/*
 * Derives the texts of the student e-card from the portal profile, the timetable and the account,
 * and decides which platform the page believes it runs on. fromController gathers the session's
 * values and hands them to fromSources, which picks a source for each text and passes it through
 * the matching helper. The college and identity helpers search free text for keywords, after
 * compact has reduced both sides to the same form. The platform is fixed at compile time unless an
 * override is set.
 */
#include "pages/student_ecard_page.h"

#include "core/ecma_regex.h"
#include "pages/user_page.h"
#include "state/app_session_controller.h"

#include <QRegularExpression>

#include <array>

namespace velmira {

namespace {

// Upper-case letters are not kept, so the text must be lower-cased first, as compact does.
bool isKept(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
}

// Lower-cased with every character outside a–z, 0–9 and the CJK block removed.
QString compact(const QString &text)
{
    QString out;
    for (const QChar c : text.toLower()) {
        if (isKept(c))
            out.append(c);
    }
    return out;
}

bool containsPhrase(const QString &compactText, std::initializer_list<const char16_t *> phrases)
{
    for (const char16_t *phrase : phrases) {
        // Phrases go through the same reduction as the text, so spaces and punctuation cannot
        // prevent a match. One that reduces to nothing is skipped, since every string contains the
        // empty string.
        const QString p = compact(QString::fromUtf16(phrase));
        if (!p.isEmpty() && compactText.contains(p))
            return true;
    }
    return false;
}

// Finds the token only where no a–z letter or digit touches it: "ug" matches in "ug student" but
// not in "august". The token must already be lower case, because only the text is lowered here.
bool containsToken(const QString &text, QStringView token)
{
    const QString lower = text.toLower();
    auto isWordChar = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); };
    for (qsizetype at = lower.indexOf(token); at >= 0; at = lower.indexOf(token, at + 1)) {
        const bool before = at > 0 && isWordChar(lower.at(at - 1));
        const qsizetype end = at + token.size();
        const bool after = end < lower.size() && isWordChar(lower.at(end));
        if (!before && !after)
            return true;
    }
    return false;
}

struct CollegeKeywords {
    const char16_t *code;
    std::initializer_list<const char16_t *> keywords;
};

} // namespace

QString StudentEcardData::studentIdFromUsername(const QString &userName)
{
    // Six to twenty digits and nothing else: "123456@host" gives "123456", while "12345" or
    // "a123456" gives an empty string.
    static const QRegularExpression digits = ecmaRegex(u"^\\d{6,20}$");
    const qsizetype at = userName.indexOf(u'@');
    const QString local = (at < 0 ? userName : userName.left(at)).trimmed();
    return digits.match(local).hasMatch() ? local : QString();
}

QString StudentEcardData::displayGender(const QString &gender)
{
    const QString value = gender.trimmed().toLower();
    if (value == u"男" || value == u"male" || value == u"m" || value == u"0")
        return QStringLiteral("男/MALE");
    if (value == u"女" || value == u"female" || value == u"f" || value == u"1")
        return QStringLiteral("女/FEMALE");
    // An unknown value is shown in its own spelling, trimmed but not lower-cased.
    return value.isEmpty() ? QStringLiteral("--") : gender.trimmed();
}

QString StudentEcardData::collegeCode(const QString &value)
{
    // Searched from top to bottom, and the first keyword found decides, so an earlier college wins
    // when a text holds keywords of two. "Finance and Statistics" gives FST, although "finance"
    // belongs to FBM.
    static const std::array<CollegeKeywords, 6> kColleges{{
        {u"FST", {u"fst", u"faculty of science and technology", u"理工科技学院", u"data science", u"数据科学",
                  u"statistics", u"统计", u"computer science", u"计算机", u"mathematics", u"数学",
                  u"environmental science", u"环境科学", u"food science", u"食品科学", u"life science",
                  u"生命科学"}},
        {u"FBM", {u"fbm", u"faculty of business and management", u"工商管理学院", u"accounting", u"会计",
                  u"finance", u"金融", u"economics", u"经济", u"marketing", u"市场营销", u"business management",
                  u"工商管理"}},
        {u"FHSS", {u"fhss", u"faculty of humanities and social sciences", u"人文社科学院", u"translation", u"翻译",
                   u"social work", u"社会工作", u"international relations", u"国际关系"}},
        {u"SCC", {u"scc", u"school of culture and creativity", u"文化与创意学院", u"cinema", u"影视", u"media arts",
                  u"媒体艺术", u"culture and creativity", u"文化创意"}},
        {u"SAI", {u"sai", u"school of ai", u"博雅智能学院", u"artificial intelligence", u"人工智能"}},
        {u"SGE", {u"sge", u"school of general education", u"通识教育学院"}},
    }};
    if (value.trimmed().isEmpty())
        return QStringLiteral("--");
    // "Data-Science" becomes "datascience" and so meets the keyword "data science", which gives
    // FST.
    const QString normalized = compact(value);
    for (const CollegeKeywords &college : kColleges) {
        for (const char16_t *keyword : college.keywords) {
            const QString k = compact(QString::fromUtf16(keyword));
            if (!k.isEmpty() && normalized.contains(k))
                return QString::fromUtf16(college.code);
        }
    }
    return QStringLiteral("--");
}

int StudentEcardData::courseLevelFromCodes(const QStringList &courseCodes)
{
    // The first of the four digits tells the level; a single letter may follow them.
    static const QRegularExpression pattern = ecmaRegex(u"^[A-Z]{2,10}([0-9])[0-9]{3}[A-Z]?$");
    bool undergraduate = false;
    for (const QString &code : courseCodes) {
        QString cleaned;
        for (const QChar c : code.trimmed().toUpper()) {
            // Separators are dropped before matching, so "comp 3013" is read as "COMP3013" and
            // counts as undergraduate.
            if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
                cleaned.append(c);
        }
        const QRegularExpressionMatch match = pattern.match(cleaned);
        if (!match.hasMatch())
            continue;
        const QChar digit = match.captured(1).at(0);
        // One postgraduate code settles the answer at once, even after undergraduate ones. Levels
        // 1 to 4 are only noted, and 0, 5 and 6 say nothing.
        if (digit == u'7' || digit == u'8' || digit == u'9')
            return 2;
        if (digit >= u'1' && digit <= u'4')
            undergraduate = true;
    }
    return undergraduate ? 1 : 0;
}

QString StudentEcardData::studentIdentity(const QString &level, const QString &jobs, const QStringList &courseCodes)
{
    // The space keeps the end of the level and the start of the jobs from fusing into one word,
    // which containsToken relies on.
    const QString combined = (level + u' ' + jobs).trimmed().toLower();
    const QString compactText = compact(combined);
    const QString rpg = QStringLiteral("Zuvi Student RPG/STUDENT");
    const QString tpg = QStringLiteral("Zuvi Student TPG/STUDENT");
    const QString ug = QStringLiteral("Zuvi Student UG/STUDENT");
    const QString pg = QStringLiteral("Zuvi Student PG/STUDENT");
    // The order of these tests matters, since later phrases are contained in earlier ones.
    // "taughtpostgraduate" contains "postgraduate", and "undergraduatestudent" contains
    // "graduatestudent", so testing the general postgraduate group first would claim both.
    if (containsPhrase(compactText, {u"researchpostgraduate", u"研究型研究生", u"rpgstudent", u"mphil", u"phd", u"博士"})
        || containsToken(combined, u"rpg"))
        return rpg;
    if (containsPhrase(compactText, {u"taughtpostgraduate", u"授课型研究生", u"tpgstudent"})
        || containsToken(combined, u"tpg"))
        return tpg;
    if (containsPhrase(compactText, {u"undergraduate", u"本科生", u"本科", u"ugstudent"})
        || containsToken(combined, u"ug"))
        return ug;
    if (containsPhrase(compactText, {u"postgraduate", u"graduatestudent", u"研究生", u"pgstudent"})
        || containsToken(combined, u"pg"))
        return pg;
    // Course codes are consulted only when the profile texts settle nothing. They cannot tell
    // research from taught study, so level 2 gives the plain PG text.
    switch (courseLevelFromCodes(courseCodes)) {
    case 2: return pg;
    case 1: return ug;
    default: return QStringLiteral("Zuvi Student/STUDENT");
    }
}

StudentEcardData StudentEcardData::fromSources(const std::optional<PortalAccountProfile> &portal,
                                               const QString &courseSiteDisplayName, const QStringList &courseCodes,
                                               const std::optional<TimetableProfile> &timetableProfile,
                                               const QString &accountUserName)
{
    const PortalAccountProfile none;
    const PortalAccountProfile &p = portal ? *portal : none;
    const TimetableProfile noTimetable;
    const TimetableProfile &t = timetableProfile ? *timetableProfile : noTimetable;
    StudentEcardData data;
    data.name = firstNonBlank({p.username, t.name, courseSiteDisplayName});
    if (data.name.isEmpty())
        data.name = QStringLiteral("学生");
    // The timetable's id comes first here, with the account name as the fallback; the name and
    // college list the portal first.
    data.studentId = firstNonBlank({t.studentId, studentIdFromUsername(accountUserName)});
    data.college = collegeCode(firstNonBlank({p.college, p.departmentName, t.programme}));
    data.identity = studentIdentity(p.studentLevel, p.jobs, courseCodes);
    data.gender = displayGender(p.gender);
    data.residence = p.dormitory.trimmed();
    return data;
}

StudentEcardData StudentEcardData::fromController(const AppSessionController &session)
{
    QStringList codes;
    std::optional<TimetableProfile> profile;
    // Without a timetable the codes and the profile stay empty, and the card rests on the portal
    // and account values.
    if (session.timetable()) {
        profile = session.timetable()->profile;
        for (const TimetableCourse &course : session.timetable()->courses)
            codes.append(course.code);
    }
    return fromSources(session.portalProfile(), session.displayName().trimmed(), codes, profile,
                       session.userName().trimmed());
}

namespace {

std::optional<StudentEcardPage::Platform> &platformOverride()
{
    // A function-local static, so the override exists from first use and holds for the whole
    // process until it is set again; nullopt clears it.
    static std::optional<StudentEcardPage::Platform> value;
    return value;
}

} // namespace

StudentEcardPage::Platform StudentEcardPage::currentPlatform()
{
    if (platformOverride())
        return *platformOverride();
#if defined(Q_OS_ANDROID)
    return Platform::Android;
#elif defined(Q_OS_IOS)
    return Platform::Ios;
#elif defined(Q_OS_WIN)
    return Platform::Windows;
#elif defined(Q_OS_MACOS)
    return Platform::MacOs;
#else
    // Any target not named above counts as Linux. Fuchsia is reported only through an override.
    return Platform::Linux;
#endif
}

void StudentEcardPage::setPlatformOverride(std::optional<Platform> platform)
{
    platformOverride() = platform;
}

} // namespace velmira

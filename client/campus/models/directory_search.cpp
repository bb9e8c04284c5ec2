/*
 * Scores how closely a typed query resembles directory texts by expanding both sides into sets of
 * normalized aliases and keeping the lowest score over the pairs. Chinese text goes through ICU to
 * become pinyin, whose syllables feed the same alias sets as Latin words. The teacher and
 * organisation scorers gather names and other texts and hand them to the common scorer, while the
 * exact-name tests compare narrower sets without single words or initials. The ICU objects and the
 * alias caches are process-wide statics, used under mutexes held by the functions that need them.
 */
#include "campus/models/directory_search.h"

#include <QHash>
#include <QMutex>
#include <QRegularExpression>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>

namespace velmira {

namespace {

// Reaching this many keys empties the whole cache of that kind; entries are not aged out one by
// one.
constexpr qsizetype kCacheLimit = 2048;

// Looks at single UTF-16 units in the range that normalize() keeps and pinyin() converts, so the
// three agree on what counts as Chinese. Characters stored as surrogate pairs fall outside it.
bool hasHan(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF)
            return true;
    }
    return false;
}

QString normalize(const QString &text)
{
    // Applied after lower-casing, since capitals are not in the kept set: "Zhang-San (CS)" becomes
    // "zhangsancs". Accented letters are removed, not folded to their base letter.
    static const QRegularExpression other(QStringLiteral("[^a-z0-9\\x{3400}-\\x{9FFF}]+"));
    QString out = text.trimmed().toLower();
    out.remove(other);
    return out;
}

// Expects lower-cased input, because a capital would split a word. "t3-602" gives "t3" and "602";
// Chinese text gives no tokens and has to pass through pinyin() first.
QStringList tokensOf(const QString &lowered)
{
    static const QRegularExpression runs(QStringLiteral("[a-z0-9]+"));
    QStringList tokens;
    auto it = runs.globalMatch(lowered);
    while (it.hasNext())
        tokens << it.next().captured();
    return tokens;
}

// Compares whole tokens, so "dr." is caught after tokensOf() has dropped the dot, while a name
// that merely starts with "dr" stays.
bool isHonorific(const QString &token)
{
    static const QSet<QString> words = {QStringLiteral("dr"), QStringLiteral("mr"), QStringLiteral("mrs"),
                                        QStringLiteral("ms"), QStringLiteral("prof"), QStringLiteral("professor")};
    return words.contains(token);
}

// Adds the joined tokens from each later starting point: san, feng, zhang gives "fengzhangsan" and
// "zhangsanfeng". The unrotated order is left to the caller, and fewer than two tokens add
// nothing.
void addRotations(QSet<QString> &set, const QStringList &tokens)
{
    for (qsizetype i = 1; i < tokens.size(); ++i)
        set.insert((tokens.mid(i) + tokens.mid(0, i)).join(QString()));
}

icu::Transliterator *transliterator()
{
    // Created once; ICU transliterators are not thread-safe, callers lock.
    static std::unique_ptr<icu::Transliterator> instance = [] {
        // ICU reports failure through the status. A failed creation is stored as null and not
        // tried again, and pinyin() then returns its text unchanged.
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
            icu::UnicodeString::fromUTF8("Traditional-Simplified; Han-Latin"), UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(t) : nullptr;
    }();
    return instance.get();
}

// Kept apart from the Han step so that pinyin() can rewrite ü between the two; this step alone
// would flatten it to a plain u.
icu::Transliterator *asciiTransliterator()
{
    static std::unique_ptr<icu::Transliterator> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8("Latin-ASCII"), UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(t) : nullptr;
    }();
    return instance.get();
}

icu::UnicodeString toIcu(const QString &text)
{
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

// Copies the characters, so the result does not depend on the ICU buffer staying alive.
QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

} // namespace

QString DirectorySearch::pinyin(const QString &text)
{
    // Held for the whole conversion, not just for creating the transliterators, because the same
    // two instances serve every call.
    static QMutex lock;
    const QMutexLocker locker(&lock);
    icu::Transliterator *han = transliterator();
    icu::Transliterator *ascii = asciiTransliterator();
    if (!han || !ascii)
        return text;
    // One character at a time keeps one syllable per character with blanks
    // between them; runs of other characters stay together.
    QStringList parts;
    QString other;
    for (const QChar c : text) {
        if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) {
            // Flushes the pending run before the syllable and leaves it empty for the next one,
            // which keeps the parts in text order: "张三feng" gives "zhang san feng".
            if (!other.isEmpty())
                parts << std::exchange(other, QString());
            icu::UnicodeString syllable = toIcu(QString(c));
            han->transliterate(syllable);
            QString reading = fromIcu(syllable);
            if (reading == QString(c))
                continue; // no reading: dropped
            // Plain ü and its four toned forms become v before the tones are stripped, so "lǚ"
            // ends as "lv" and stays distinct from "lu".
            for (const QChar u : {QChar(0x00FC), QChar(0x01D6), QChar(0x01D8), QChar(0x01DA), QChar(0x01DC)})
                reading.replace(u, u'v');
            for (const QChar u : {QChar(0x00DC), QChar(0x01D5), QChar(0x01D7), QChar(0x01D9), QChar(0x01DB)})
                reading.replace(u, u'V');
            icu::UnicodeString plain = toIcu(reading);
            ascii->transliterate(plain);
            parts << fromIcu(plain).trimmed();
        } else {
            other += c;
        }
    }
    if (!other.isEmpty())
        parts << other;
    return parts.join(u' ');
}

// A name also gets its reversed and rotated word orders, which other values do not. "Dr. San
// Zhang" as a name gives "drsanzhang", "sanzhang", "san", "zhang" and "zhangsan".
QSet<QString> DirectorySearch::aliases(const QString &text, bool name)
{
    // The same text can give different sets as a name and as a value, so each kind needs its own
    // cache.
    static QHash<QString, QSet<QString>> nameCache;
    static QHash<QString, QSet<QString>> fieldCache;
    static QMutex lock;
    const QString key = text.trimmed().toLower();
    if (key.isEmpty())
        return {};
    QHash<QString, QSet<QString>> &cache = name ? nameCache : fieldCache;
    {
        // Released before the aliases are built, so slow pinyin work does not block other lookups.
        // Two threads may build the same set; the later insertion replaces an equal one.
        const QMutexLocker locker(&lock);
        const auto found = cache.constFind(key);
        if (found != cache.constEnd())
            return *found;
    }
    QSet<QString> set;
    set.insert(normalize(key));
    // Lets the local part of an e-mail address match by itself. Without an at sign this repeats
    // the entry above, and the set absorbs it.
    set.insert(normalize(key.section(u'@', 0, 0)));
    QStringList tokens = tokensOf(key);
    tokens.removeIf(isHonorific);
    if (!tokens.isEmpty()) {
        set.insert(tokens.join(QString()));
        for (const QString &token : tokens)
            set.insert(token);
        if (name && tokens.size() >= 2) {
            QStringList reversed(tokens.rbegin(), tokens.rend());
            set.insert(reversed.join(QString()));
            addRotations(set, tokens);
        }
    }
    if (hasHan(key)) {
        // 张三丰 gives the three syllables, "zhangsanfeng" and the initials "zsf". Latin words mixed
        // into the text count as syllables here too.
        const QStringList syllables = tokensOf(pinyin(key).toLower());
        if (!syllables.isEmpty()) {
            set.insert(syllables.join(QString()));
            QString initials;
            for (const QString &syllable : syllables) {
                set.insert(syllable);
                initials += syllable.front();
            }
            set.insert(initials);
            if (name && syllables.size() >= 2)
                addRotations(set, syllables);
        }
    }
    // Text made of punctuation alone normalizes to nothing. An empty query alias would count as a
    // prefix of every candidate and score 4.
    set.remove(QString());
    const QMutexLocker locker(&lock);
    // Cleared before the insertion, so the cache does not grow past the limit.
    if (cache.size() >= kCacheLimit)
        cache.clear();
    cache.insert(key, set);
    return set;
}

// Walks both texts once and allows one replaced, added or missing character. Two swapped letters
// count as two edits, so "zhagn" does not match "zhang".
bool DirectorySearch::isWithinOneEdit(const QString &a, const QString &b)
{
    const qsizetype la = a.size();
    const qsizetype lb = b.size();
    if (qAbs(la - lb) > 1)
        return false;
    qsizetype i = 0;
    qsizetype j = 0;
    bool edited = false;
    while (i < la && j < lb) {
        if (a[i] == b[j]) {
            ++i;
            ++j;
            continue;
        }
        if (edited)
            return false;
        edited = true;
        // Equal lengths can only differ by a replacement, so both sides advance; otherwise the
        // extra character of the longer text is skipped. "zhng" against "zhang" skips the "a" and
        // then matches to the end.
        if (la == lb) {
            ++i;
            ++j;
        } else if (la > lb) {
            ++i;
        } else {
            ++j;
        }
    }
    // One unmatched character at the end is itself the edit, as in "zhan" against "zhang", so it
    // is accepted only when no edit was used before.
    const qsizetype left = (la - i) + (lb - j);
    return left == 0 || (!edited && left <= 1);
}

// Tests run from best to worst, so the first hit is the lowest score. The order of arguments
// matters: for the candidate "zhangsan", the query "zhang" scores 4 and "san" scores 8.
int DirectorySearch::aliasScore(const QString &candidate, const QString &q)
{
    if (candidate == q)
        return 0;
    if (candidate.startsWith(q))
        return 4;
    if (candidate.contains(q))
        return 8;
    // Shorter queries are excluded because one edit would tie together unrelated syllables such as
    // "li" and "lu".
    if (q.size() >= 3 && isWithinOneEdit(candidate, q))
        return 16;
    return 1000;
}

int DirectorySearch::score(const QString &query, const QStringList &names, const QStringList &values)
{
    const QSet<QString> queryAliases = aliases(query, false);
    // A blank or punctuation-only query has no aliases and scores 0, so it passes the callers'
    // "below 1000" filters.
    if (queryAliases.isEmpty())
        return 0;
    int best = 1000;
    // Alias sets are scored one by one instead of united: the same minimum,
    // without building a set per call.
    const auto scoreAgainst = [&](const QSet<QString> &candidates) {
        for (const QString &c : candidates) {
            for (const QString &q : queryAliases) {
                best = std::min(best, aliasScore(c, q));
                if (best == 0)
                    return true;
            }
        }
        return false;
    };
    for (const QString &value : values) {
        if (scoreAgainst(aliases(value, false)))
            return 0;
    }
    for (const QString &name : names) {
        if (scoreAgainst(aliases(name, true)))
            return 0;
    }
    return best;
}

// Empty fields may stay in the list, since aliases() gives them an empty set that cannot change a
// score.
QStringList DirectorySearch::teacherValues(const OfficialTeacherProfile &profile)
{
    QStringList values{profile.name,       profile.englishName, profile.email,      profile.title,
                       profile.englishTitle, profile.position,  profile.office,     profile.telephone,
                       profile.academicCn, profile.academicEn,  profile.educationCn, profile.educationEn};
    for (const OfficialTeacherLink &link : profile.primaryAppointments)
        values << link.name;
    for (const OfficialTeacherLink &link : profile.crossAppointments)
        values << link.name;
    for (const OfficialTeacherLink &link : profile.profileLinks)
        values << link.name;
    if (profile.timetable)
        values << profile.timetable->name;
    for (const OfficialTeacherSection &section : profile.sections) {
        values << section.name;
        for (const OfficialTeacherSectionItem &item : section.items)
            values << item.title << item.content;
    }
    values << profile.unitNames;
    return values;
}

int DirectorySearch::scoreTeacher(const OfficialTeacherProfile &profile, const QString &query)
{
    return score(query, {profile.name, profile.englishName}, teacherValues(profile));
}

// The best match among the organisation, its contacts and its staff decides, so typing a staff
// member's full name gives the organisation a 0 as well.
int DirectorySearch::scoreOrganization(const CampusDirectoryOrganization &organization, const QString &query)
{
    QStringList values{organization.chineseName, organization.englishName, organization.shortName,
                       organization.teacherUnit, organization.office};
    values << organization.phones << organization.emails << organization.responsibilities;
    QStringList names;
    for (const CampusDirectoryContact &contact : organization.contacts) {
        values << contact.chineseName << contact.englishName << contact.office << contact.phones << contact.emails
               << contact.responsibilities;
        names << contact.chineseName << contact.englishName;
    }
    for (const OfficialTeacherProfile &profile : organization.staff) {
        values << teacherValues(profile);
        names << profile.name << profile.englishName;
    }
    return score(query, names, values);
}

// Unlike aliases(), leaves out single words and initials: 张三 gives "张三", "zhangsan" and
// "sanzhang", but neither "zhang" nor "zs".
QSet<QString> DirectorySearch::exactPersonAliases(const QString &text)
{
    const QString lowered = text.trimmed().toLower();
    if (lowered.isEmpty())
        return {};
    QSet<QString> set{normalize(lowered)};
    QStringList tokens = tokensOf(lowered);
    tokens.removeIf(isHonorific);
    if (!tokens.isEmpty())
        set.insert(tokens.join(QString()));
    if (tokens.size() >= 2)
        addRotations(set, tokens);
    if (hasHan(lowered)) {
        const QStringList syllables = tokensOf(pinyin(lowered).toLower());
        if (!syllables.isEmpty())
            set.insert(syllables.join(QString()));
        if (syllables.size() >= 2)
            addRotations(set, syllables);
    }
    set.remove(QString());
    return set;
}

bool DirectorySearch::isExactTeacherName(const OfficialTeacherProfile &profile, const QString &query)
{
    const QSet<QString> wanted = exactPersonAliases(query);
    if (wanted.isEmpty())
        return false;
    return exactPersonAliases(profile.name).intersects(wanted)
           || exactPersonAliases(profile.englishName).intersects(wanted);
}

bool DirectorySearch::isExactOrganizationName(const CampusDirectoryOrganization &organization, const QString &query)
{
    const QString wanted = normalize(query);
    // Without this return, a blank query would equal an organisation's empty short name.
    if (wanted.isEmpty())
        return false;
    return normalize(organization.chineseName) == wanted || normalize(organization.englishName) == wanted
           || normalize(organization.shortName) == wanted;
}

// Compares normalized names for equality, without pinyin. Blank units are dropped first, so they
// cannot match an organisation's empty English name or teacher unit.
bool DirectorySearch::teacherBelongsToOrganization(const OfficialTeacherProfile &profile,
                                                   const CampusDirectoryOrganization &organization)
{
    QSet<QString> units;
    for (const QString &unit : profile.unitNames) {
        const QString value = normalize(unit);
        if (!value.isEmpty())
            units.insert(value);
    }
    if (units.isEmpty())
        return false;
    const auto in = [&units](const QString &name) { return units.contains(normalize(name)); };
    if (in(organization.chineseName) || in(organization.englishName) || in(organization.teacherUnit))
        return true;
    for (const CampusDirectoryContact &contact : organization.contacts) {
        if (in(contact.chineseName) || in(contact.englishName))
            return true;
    }
    return false;
}

QString DirectorySearch::normalized(const QString &text)
{
    return normalize(text);
}

} // namespace velmira

/*
 * Chooses the accent, label and glyph that stand for a mail sender.
 * resolveMailSenderAvatarAppearance() splits the sender into name and address and tries in turn
 * the brand table by domain, the university's departments by local part, two bare department
 * names, and last initials on a hashed accent. Department and fallback colours come from
 * stableHash(), so the same text gets the same colour in every run. The lookup tables are
 * constant. The luminance functions work on a finished colour and take no part in the choice.
 */
#include "mail/models/mail_sender_avatar.h"

#include "config/app_config.h"
#include "mail/models/mail_models.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace velmira {

// Only the personal domain is lower-cased here. The resolver lower-cases both itself, so a
// MailDomains filled by hand may use either case.
MailDomains MailDomains::fromBuild()
{
    return {AppConfig::zuviCookieDomain(), zuviMailDomain().toLower()};
}

namespace mailavatar {
namespace {

// The plain literals become QStrings only for the row that matches; key ends up as the
// appearance's brandKey.
struct Brand {
    const char *key;
    const char *label;
    QRgb accent;
    const char *icon;
    QStringList domains;
};

// Rows are tried from the top and the first hit wins, so a domain lying under another row's domain
// would have to stand above it. Subdomains need no entry, as domainMatches() covers them.
const QList<Brand> &brands()
{
    static const QList<Brand> table = {
        {"github", "GH", 0xFF181717, "code", {QStringLiteral("github.com")}},
        {"claude", "CL", 0xFFD97757, "auto_awesome", {QStringLiteral("anthropic.com"), QStringLiteral("claude.ai")}},
        {"openai", "AI", 0xFF0B6B57, "assistant", {QStringLiteral("openai.com"), QStringLiteral("chatgpt.com")}},
        {"google", "G", 0xFF4285F4, "travel_explore", {QStringLiteral("google.com")}},
        {"apple", "AP", 0xFF000000, "phone_iphone", {QStringLiteral("apple.com")}},
        {"notion", "N", 0xFF000000, "description", {QStringLiteral("notion.so"), QStringLiteral("notion.com")}},
        {"figma", "F", 0xFFF24E1E, "design_services", {QStringLiteral("figma.com")}},
        {"zoom", "Z", 0xFF0B5CFF, "videocam", {QStringLiteral("zoom.us")}},
        {"dropbox", "DB", 0xFF0061FF, "inventory_2", {QStringLiteral("dropbox.com"), QStringLiteral("dropboxmail.com")}},
        {"discord", "DC", 0xFF5865F2, "forum", {QStringLiteral("discord.com")}},
        {"stripe", "ST", 0xFF635BFF, "payments", {QStringLiteral("stripe.com")}},
        {"vercel", "V", 0xFF000000, "change_history", {QStringLiteral("vercel.com")}},
        {"cloudflare", "CF", 0xFFF38020, "cloud", {QStringLiteral("cloudflare.com")}},
        {"atlassian", "AT", 0xFF0052CC, "view_kanban", {QStringLiteral("atlassian.com")}},
        {"microsoft", "MS", 0xFF0067B8, "window", {QStringLiteral("microsoft.com")}},
        {"amazon", "AWS", 0xFFB45309, "shopping_cart", {QStringLiteral("amazon.com"), QStringLiteral("amazonaws.com")}},
        {"slack", "SL", 0xFF4A154B, "tag", {QStringLiteral("slack.com")}},
    };
    return table;
}

// Local parts and their badge codes, built once on first use. The order counts in the suffix pass
// of officialAbbreviation(), which takes the first key that fits.
const QList<std::pair<QString, QString>> &officialCodes()
{
    static const QList<std::pair<QString, QString>> table = [] {
        const char *pairs[][2] = {
            {"ar", "AR"}, {"academicsuccess", "AS"}, {"ugcourse", "UGC"}, {"ugrecord", "UGR"}, {"ugexam", "EX"},
            {"qa", "QA"}, {"edoc", "ED"}, {"edocument", "ED"}, {"tolvsp", "BP"}, {"summer", "SUM"},
            {"sdc", "SDC"}, {"sdac", "SDA"}, {"ugss", "UGS"}, {"sao", "SAO"}, {"sdo", "SDO"}, {"fbm", "FBM"},
            {"fhss", "FHS"}, {"fst", "FST"}, {"scc", "SCC"}, {"sai", "SAI"}, {"sge", "SGE"}, {"kemsge", "SGE"},
            {"shc", "SHC"}, {"gs", "GS"}, {"gstpg", "GTP"}, {"gs_rpg", "GRP"}, {"library", "LIB"},
            {"admission", "ADM"}, {"emo", "EMO"}, {"ias", "IAS"}, {"rdkto", "RDK"}, {"mpro", "MPR"},
            {"itsc_support", "ITS"}, {"kembc", "BC"}, {"cyl", "CYL"}, {"pco", "PCO"}, {"puo", "PUO"},
            {"pur", "PUR"}, {"fotuition", "FOT"}, {"fpo", "FPO"}, {"zuvief", "EF"}, {"hr", "HR"},
            {"alumni", "ALU"}, {"international", "INT"}, {"ccdo", "CCD"}, {"londoncenter", "LON"}};
        QList<std::pair<QString, QString>> list;
        for (const auto &pair : pairs)
            list.append({QString::fromLatin1(pair[0]), QString::fromLatin1(pair[1])});
        return list;
    }();
    return table;
}

// The 13 groups' glyphs (Material icon names).
const char *const kGroupIcons[] = {"school",        "diversity_3",  "account_balance", "science", "local_library",
                                   "how_to_reg",    "support_agent", "payments",        "badge",   "public",
                                   "medical_services", "campaign",  "apartment"};

// officialBadge() takes the hash modulo a literal 12, so the table and that number must change
// together; a shorter table would be read past its end. Reordering the entries recolours
// departments.
constexpr QRgb kOfficialAccents[] = {0xFF1D4ED8, 0xFF6D28D9, 0xFF0F766E, 0xFFB45309, 0xFFBE123C, 0xFF0E7490,
                                     0xFF166534, 0xFF9D174D, 0xFF334155, 0xFF7C2D12, 0xFF5B21B6, 0xFF1E3A8A};
// Tied in the same way to the literal 6 in the resolver's last return.
constexpr QRgb kGenericAccents[] = {0xFF6D28D9, 0xFF15803D, 0xFFBE185D, 0xFFB45309, 0xFF0E7490, 0xFF4338CA};

bool isCollegeLocal(QStringView local)
{
    for (const char *college : {"fbm", "fhss", "fst", "scc", "sai", "sge", "kemsge", "shc"}) {
        const QLatin1StringView key(college);
        // The size test must precede the indexing, since a bare key has no character at
        // key.size(). "fst-office" and "fst_lab" count as the college, "fstx" does not.
        if (local == key || (local.startsWith(key) && local.size() > key.size()
                             && (local[key.size()] == u'-' || local[key.size()] == u'_')))
            return true;
    }
    return false;
}

// The added dot makes whole labels match: "mail.github.com" belongs to "github.com",
// "mygithub.com" does not.
bool domainMatches(const QString &domain, const QString &candidate)
{
    return domain == candidate || domain.endsWith(u'.' + candidate);
}

// The accent follows the code, not the local part, so "edoc" and "edocument", both "ED", share
// one. For "AR" the hash is 65 * 31 + 82 = 2097, and 2097 % 12 = 9 picks 0xFF7C2D12. Icon groups
// count from 1, hence the minus one.
MailSenderAvatarAppearance officialBadge(const QString &code, QStringView localForIcon)
{
    return {QColor::fromRgba(kOfficialAccents[stableHash(code) % 12]), code,
            QString::fromLatin1(kGroupIcons[officialIconGroup(localForIcon) - 1]), code, std::nullopt};
}

// Turns an sRGB channel between 0 and 1 into linear light, which the weights in
// relativeLuminance() require.
double channel(double c)
{
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

} // namespace

quint32 stableHash(QStringView text)
{
    // Masking at each step gives the same value as masking once at the end, because 2^31 divides
    // the 2^32 at which quint32 wraps.
    quint32 h = 0;
    for (const QChar c : text)
        h = (h * 31u + c.unicode()) & 0x7FFFFFFFu;
    return h;
}

// Comparison is case-sensitive and the keys are lower-case, so the local part has to arrive in
// lower case.
QString officialAbbreviation(QStringView localPart)
{
    // The exact pass must finish first: "gs_rpg" is to give "GRP", but the suffix pass would
    // already accept it as "gs" followed by an underscore.
    for (const auto &[key, code] : officialCodes()) {
        if (localPart == key)
            return code;
    }
    for (const auto &[key, code] : officialCodes()) {
        if (localPart.startsWith(key) && localPart.size() > key.size()
            && (localPart[key.size()] == u'-' || localPart[key.size()] == u'_'))
            return code;
    }
    static const QRegularExpression separators(QStringLiteral("[^A-Z0-9]+"));
    const QStringList pieces = localPart.toString().toUpper().split(separators, Qt::SkipEmptyParts);
    // With no known key the text itself supplies the code: "career-talk-team" gives "CTT" and
    // "doctor" gives "DOC". An empty local part has no pieces and ends at "ZUV".
    if (pieces.size() >= 2) {
        QString code;
        for (qsizetype i = 0; i < std::min<qsizetype>(3, pieces.size()); ++i)
            code += pieces[i].front();
        return code;
    }
    if (pieces.size() == 1)
        return pieces.front().left(3);
    return QStringLiteral("ZUV");
}

// Apart from the college keys, names must match whole: "sdc" is group 2, while "sdc-office" falls
// through to 13. The result has to stay within 1 to 13, as officialBadge() indexes kGroupIcons
// with it.
int officialIconGroup(QStringView local)
{
    const auto in = [&](std::initializer_list<const char *> names) {
        for (const char *name : names) {
            if (local == QLatin1StringView(name))
                return true;
        }
        return false;
    };
    if (in({"ar", "academicsuccess", "ugcourse", "ugrecord", "ugexam", "qa", "edoc", "edocument", "tolvsp", "summer",
            "ctl"}))
        return 1;
    if (in({"ugss", "sdc", "sdac", "sao", "sdo", "fpo", "alumni"}))
        return 2;
    if (isCollegeLocal(local))
        return 3;
    if (in({"gs", "gstpg", "gs_rpg", "ias", "rdkto", "ic"}))
        return 4;
    if (in({"library"}))
        return 5;
    if (in({"admission"}))
        return 6;
    if (in({"emo", "itsc_support", "ccdo"}))
        return 7;
    if (in({"fotuition", "zuvief", "pur"}))
        return 8;
    if (in({"hr"}))
        return 9;
    if (in({"international", "kembc", "londoncenter"}))
        return 10;
    if (in({"doctor"}))
        return 11;
    if (in({"mpro"}))
        return 12;
    return 13;
}

QString initials(QStringView sender)
{
    const QString trimmed = sender.trimmed().toString();
    if (trimmed.isEmpty())
        return QStringLiteral("邮");
    const QString upper = trimmed.toUpper();
    if (upper.size() == 1)
        return upper;
    // Runs on the upper-cased text, so only capitals are listed. "Anna Maria Rossi" gives "AM".
    // The accepted ranges need one UTF-16 unit per character, so front() never returns half a
    // surrogate pair.
    static const QRegularExpression separators(QStringLiteral("[^A-Z0-9\\x{4E00}-\\x{9FFF}]+"));
    const QStringList pieces = upper.split(separators, Qt::SkipEmptyParts);
    if (pieces.size() >= 2)
        return QString(pieces[0].front()) + pieces[1].front();
    // A single piece, or none for other scripts, gives the first two graphemes, so a combining
    // mark or surrogate pair is not split. "张三" stays whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, upper);
    qsizetype end = 0;
    for (int i = 0; i < 2 && finder.toNextBoundary() >= 0; ++i)
        end = finder.position();
    return upper.left(end);
}

double relativeLuminance(const QColor &color)
{
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

QColor bestOnColor(const QColor &color)
{
    const double l = relativeLuminance(color);
    // Compares the contrast of white with that of pure black and takes white on a tie; the two
    // meet at a luminance of about 0.179. The dark choice returned is a deep blue-grey, slightly
    // lighter than the black it was measured as.
    return 1.05 / (l + 0.05) >= (l + 0.05) / 0.05 ? QColor(Qt::white) : QColor::fromRgba(0xFF0F172A);
}

QColor foregroundFor(const QColor &accent, bool dark)
{
    // The accent 0xFF181717 has a luminance of about 0.009, so it is replaced in the dark theme
    // and kept in the light one.
    return dark && relativeLuminance(accent) < 0.04 ? QColor::fromRgba(0xFFF8FAFC) : accent;
}

} // namespace mailavatar

MailSenderAvatarAppearance resolveMailSenderAvatarAppearance(QStringView sender, const MailDomains &domains)
{
    using namespace mailavatar;
    const MailSenderParts parts = assistantSenderParts(sender);
    const QString name = parts.displayName.toLower();
    // Without an "@" the domain stays empty and both domain checks below are skipped.
    const qsizetype at = parts.email.lastIndexOf(u'@');
    const QString local = at >= 0 ? parts.email.left(at) : QString();
    const QString domain = at >= 0 ? parts.email.mid(at + 1) : QString();
    if (!domain.isEmpty()) {
        for (const Brand &brand : brands()) {
            if (!std::any_of(brand.domains.begin(), brand.domains.end(),
                             [&](const QString &d) { return domainMatches(domain, d); }))
                continue;
            QString key = QString::fromLatin1(brand.key);
            QString label = QString::fromLatin1(brand.label);
            QString icon = QString::fromLatin1(brand.icon);
            // Both variants share the same domains, so the display name or local part has to tell
            // them apart. The accent stays that of the matched row.
            if (key == QStringLiteral("claude")
                && (name.contains(QStringLiteral("claude code")) || local.contains(QStringLiteral("claude-code"))
                    || local.contains(QStringLiteral("claudecode")))) {
                key = QStringLiteral("claude-code");
                label = QStringLiteral("CC");
                icon = QStringLiteral("terminal");
            }
            return {QColor::fromRgba(brand.accent), label, icon, std::nullopt, key};
        }
        const QString university = domains.university.toLower();
        // The personal domain lies under the university's and would match as well, so it is ruled
        // out by exact comparison and its users get initials. An empty university domain turns
        // department badges off.
        if (domain != domains.personal.toLower() && !university.isEmpty() && domainMatches(domain, university))
            return officialBadge(officialAbbreviation(local), local);
    }
    // Covers senders given as a bare department name. The upper-cased name is used as the code
    // directly, so "ugss" shows "UGSS".
    const QString whole = sender.trimmed().toString().toLower();
    if (whole == QStringLiteral("ar") || whole == QStringLiteral("ugss"))
        return officialBadge(whole.toUpper(), whole);
    // Hashing the trimmed, lower-cased text makes the accent independent of letter case and outer
    // blanks.
    return {QColor::fromRgba(kGenericAccents[stableHash(whole) % 6]), initials(sender), QString(), std::nullopt,
            std::nullopt};
}

} // namespace velmira

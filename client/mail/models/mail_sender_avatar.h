#pragma once

#include <QColor>
#include <QString>
#include <QStringView>

#include <optional>

namespace velmira {

// How a sender's round avatar is drawn when no portrait is known: a brand
// mark, a department badge (organizationCode == label) or initials.
struct MailSenderAvatarAppearance {
    QColor accent;
    QString label;
    // The Material icon name of the glyph; empty for initials.
    QString icon;
    std::optional<QString> organizationCode;
    std::optional<QString> brandKey;

    friend bool operator==(const MailSenderAvatarAppearance &, const MailSenderAvatarAppearance &) = default;
};

// The university's bare domain and the personal mailboxes' subdomain of it,
// as the build sets them.
struct MailDomains {
    QString university;
    QString personal;

    static MailDomains fromBuild();
};

MailSenderAvatarAppearance resolveMailSenderAvatarAppearance(QStringView sender,
                                                             const MailDomains &domains = MailDomains::fromBuild());

namespace mailavatar {

// h = (h * 31 + u) mod 2^31 over the UTF-16 code units.
quint32 stableHash(QStringView text);
QString officialAbbreviation(QStringView localPart);
// 1 … 13, the department icon group of a local part.
int officialIconGroup(QStringView localPart);
QString initials(QStringView sender);
double relativeLuminance(const QColor &color);
QColor bestOnColor(const QColor &color);
// The colour the fallback drawing uses for the accent: a near-black accent
// turns light in the dark theme.
QColor foregroundFor(const QColor &accent, bool dark);

} // namespace mailavatar
} // namespace velmira

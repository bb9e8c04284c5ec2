#pragma once

#include "radar/models/mail_radar_models.h"

#include <QList>
#include <QString>

#include <optional>

namespace velmira {

class MailRadarController;

// What the radar panel shows, computed from the controller: the status
// header's lines and the seven sections. The screen only draws these.
namespace mail_radar_view {

enum class Tone { secondary, muted, danger };

struct StatusLine {
    QString text;
    Tone tone = Tone::secondary;
    int maxLines = 1;

    friend bool operator==(const StatusLine &, const StatusLine &) = default;
};

struct StatusInput {
    bool scanning = false;
    bool retryRound = false;
    bool enabled = false;
    int lookbackDays = 90;
    int inboxTotal = 0;
    int inRangeCount = 0;
    int candidateCount = 0;
    int firstRoundCheckedCount = 0;
    int failedCount = 0;
    int activeAnalyses = 0;
    int listed = 0;
    int analyzed = 0;
    int pending = 0;
    bool providerBackoff = false;
    std::optional<QString> errorMessage;
    std::optional<QString> currentSubject;

    static StatusInput of(const MailRadarController &controller);
};

// Up to three lines, in order; absent lines are left out.
QList<StatusLine> statusLines(const StatusInput &input);

struct Section {
    QString title; // with two blanks and the count
    bool collapsed = false;
    QList<MailRadarItem> items;
    QString name; // the title alone
};

// The non-empty sections of the visible items, in the panel's order.
QList<Section> sections(const QList<MailRadarItem> &visibleItems);

// "MM-dd HH:mm" on the campus clock.
QString formatReceivedAt(Instant instant);
// The card's summary and badges (text and colour role: "muted", "brand",
// "info", "warning", "danger").
QString cardSummary(const MailRadarItem &item);
QString cardSubject(const MailRadarItem &item);
struct Badge {
    QString text;
    QString role;
    friend bool operator==(const Badge &, const Badge &) = default;
};
QList<Badge> badges(const MailRadarItem &item);
// The accent's colour role of a card or tile.
QString accentRole(const MailRadarItem &item);
// One line of the detail's tool-call record.
QString toolUseLabel(const MailRadarToolUse &use);

} // namespace mail_radar_view
} // namespace velmira

/*
 * Turns the mail radar's state into what its panel draws: status lines, grouped sections, and the
 * texts and colour roles of single cards. StatusInput::of copies the controller's values once, and
 * statusLines works from that copy alone, so it can be given hand-filled values. The other
 * functions take an item, a list, an instant or a tool record and return new values; nothing here
 * keeps state between calls. In sections and badges alike, a pending analysis overrides everything
 * else about an item, and a recall notice overrides its category.
 */
#include "radar/widgets/mail_radar_view_rules.h"

#include "timetable/models/campus_time.h"
#include "radar/state/mail_radar_controller.h"

#include <algorithm>

namespace velmira::mail_radar_view {

namespace {

QString n(int value)
{
    return QString::number(value);
}

// Shared by the progress, error and idle lines, so the same four counts read alike in each.
QString summaryCounts(const StatusInput &s)
{
    return QStringLiteral("近 ") + n(s.lookbackDays) + QStringLiteral(" 天发现 ") + n(s.inRangeCount)
        + QStringLiteral(" 封 · 已列出 ") + n(s.listed) + QStringLiteral(" 封 · 已完成分析 ") + n(s.analyzed)
        + QStringLiteral(" 封");
}

// The three flags excluded here are the ones the waiting, completed and recall sections select on,
// so an open item cannot also turn up in those.
bool analysedOpen(const MailRadarItem &item)
{
    return !item.analysisPending && !item.completed && !item.isRecallNotice;
}

bool urgentOrHigh(const MailRadarItem &item)
{
    return item.priority == MailRadarPriority::urgent || item.priority == MailRadarPriority::high;
}

} // namespace

// The retry time is reduced to whether one is set. It is not compared with the clock, so the
// back-off line lasts as long as the controller returns a time.
StatusInput StatusInput::of(const MailRadarController &c)
{
    StatusInput s;
    s.scanning = c.isScanning();
    s.retryRound = c.isRetryRound();
    s.enabled = c.enabled();
    s.lookbackDays = c.lookbackDays();
    s.inboxTotal = c.inboxTotal();
    s.inRangeCount = c.inRangeCount();
    s.candidateCount = c.candidateCount();
    s.firstRoundCheckedCount = c.firstRoundCheckedCount();
    s.failedCount = c.failedCount();
    s.activeAnalyses = c.activeAnalyses();
    s.listed = int(c.visibleItems().size());
    s.analyzed = c.analyzedCount();
    s.pending = c.pendingCount();
    s.providerBackoff = c.providerRetryAt().has_value();
    s.errorMessage = c.errorMessage();
    s.currentSubject = c.currentSubject();
    return s;
}

// The first two blocks add at most one line each. The last one runs only when neither did, so the
// list never comes back empty.
QList<StatusLine> statusLines(const StatusInput &s)
{
    QList<StatusLine> lines;
    // Tested before the retry round: until a mail in range is known, the line shows the inbox
    // total whichever round is running.
    if (s.scanning && s.inRangeCount < 1) {
        lines.append({QStringLiteral("正在读取收件箱邮件头 · 共 ") + n(s.inboxTotal) + QStringLiteral(" 封"), Tone::secondary});
    } else if (s.scanning && s.retryRound) {
        lines.append({QStringLiteral("Pirra补试中 · 第一轮已检查 ") + n(s.firstRoundCheckedCount) + u'/' + n(s.candidateCount)
                          + QStringLiteral(" · 已列出 ") + n(s.listed) + QStringLiteral(" 封 · 已完成分析 ") + n(s.analyzed)
                          + QStringLiteral(" 封"),
                      Tone::secondary});
    } else if (s.scanning) {
        // Running analyses count as progress too, and the clamp keeps the sum within the
        // candidates: 9 checked and 3 active out of 10 give 12, shown as 10/10. std::clamp needs
        // an upper bound of at least 0.
        const int progress = s.candidateCount == 0
            ? 0
            : std::clamp(s.firstRoundCheckedCount + s.activeAnalyses, 0, s.candidateCount);
        lines.append({QStringLiteral("Pirra分析中 ") + n(progress) + u'/' + n(s.candidateCount) + QStringLiteral(" · ")
                          + summaryCounts(s),
                      Tone::secondary});
    } else if (s.providerBackoff) {
        lines.append({QStringLiteral("Pirra上游暂时不可用 · ") + n(s.pending) + QStringLiteral(" 封等待重试 · 可刷新立即重试"),
                      Tone::danger});
    }

    // One running analysis is shown by its subject, two or more by their number. A scan with
    // neither to show falls through to the error, which then stands below the progress line.
    if (s.scanning && s.activeAnalyses >= 2) {
        lines.append({(s.retryRound ? QStringLiteral("正在并行补试 ") : QStringLiteral("正在并行分析 ")) + n(s.activeAnalyses)
                          + QStringLiteral(" 封邮件"),
                      Tone::muted});
    } else if (s.scanning && s.currentSubject && !s.currentSubject->trimmed().isEmpty()) {
        lines.append({*s.currentSubject, Tone::muted});
    } else if (s.errorMessage && !s.providerBackoff) {
        // With failed mails the counts come before the error text; otherwise the error stands
        // alone. During a back-off this branch is skipped, as the first block has already reported
        // the outage.
        const QString text = s.failedCount > 0
            ? summaryCounts(s) + QStringLiteral(" · ") + n(s.failedCount) + QStringLiteral(" 封等待重试：") + *s.errorMessage
            : *s.errorMessage;
        // The last value is maxLines: the error may wrap onto a second line, where the other lines
        // keep the default of one.
        lines.append({text, Tone::danger, 2});
    }

    if (!s.scanning && !s.errorMessage && !s.providerBackoff) {
        lines.append({s.enabled ? summaryCounts(s)
                                : QStringLiteral("已暂停 · ") + n(s.listed) + QStringLiteral(" 封记录"),
                      Tone::secondary});
    }
    return lines;
}

// Each row filters the whole visible list with its own predicate, and the order of the table is
// the order on the panel. Rows without a sort keep the order of the input.
QList<Section> sections(const QList<MailRadarItem> &visible)
{
    // Takes the list by value and sorts that copy. The sort is stable, so mails received at the
    // same instant keep their order from the visible list.
    const auto newestFirst = [](QList<MailRadarItem> items) {
        std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.receivedAt > b.receivedAt; });
        return items;
    };
    const auto pick = [&](auto predicate) {
        QList<MailRadarItem> items;
        for (const MailRadarItem &item : visible) {
            if (predicate(item))
                items.append(item);
        }
        return items;
    };
    const struct {
        QString title;
        bool collapsed;
        QList<MailRadarItem> items;
    } table[] = {
        {QStringLiteral("立即处理"), false,
         pick([](const auto &i) { return analysedOpen(i) && i.category != MailRadarCategory::direct && urgentOrHigh(i); })},
        {QStringLiteral("直接来信"), false,
         newestFirst(pick([](const auto &i) { return analysedOpen(i) && i.category == MailRadarCategory::direct; }))},
        {QStringLiteral("近期关注"), false, pick([](const auto &i) {
             return analysedOpen(i) && i.category != MailRadarCategory::direct
                 && i.category != MailRadarCategory::lowPriority && !urgentOrHigh(i);
         })},
        {QStringLiteral("等待Pirra"), false, pick([](const auto &i) { return i.analysisPending; })},
        {QStringLiteral("稍后阅读"), true, pick([](const auto &i) {
             return analysedOpen(i) && i.category != MailRadarCategory::direct
                 && (i.category == MailRadarCategory::lowPriority || i.priority == MailRadarPriority::low);
         })},
        {QStringLiteral("已完成"), true,
         pick([](const auto &i) { return !i.analysisPending && i.completed && !i.isRecallNotice; })},
        {QStringLiteral("撤回通知"), true,
         newestFirst(pick([](const auto &i) { return !i.analysisPending && i.isRecallNotice; }))},
    };
    QList<Section> result;
    for (const auto &row : table) {
        // The title changes with the count while the name does not, so a section can be recognised
        // by name: three items under 直接来信 give the title "直接来信  3" and the name "直接来信".
        if (!row.items.isEmpty())
            result.append({row.title + QStringLiteral("  ") + n(int(row.items.size())), row.collapsed, row.items, row.title});
    }
    return result;
}

QString formatReceivedAt(Instant instant)
{
    // Each number is padded to two digits, so 5 March, 9:07 becomes "03-05 09:07". The year is not
    // shown.
    const ZuviCampusDateTime local = toZuviCampusClock(instant);
    return QStringLiteral("%1-%2 %3:%4")
        .arg(local.month(), 2, 10, QLatin1Char('0'))
        .arg(local.day(), 2, 10, QLatin1Char('0'))
        .arg(local.hour(), 2, 10, QLatin1Char('0'))
        .arg(local.minute(), 2, 10, QLatin1Char('0'));
}

QString cardSummary(const MailRadarItem &item)
{
    return item.analysisPending ? QStringLiteral("Pirra分析待重试") : item.summaryZh;
}

QString cardSubject(const MailRadarItem &item)
{
    // Trimming serves only the test: a subject of blanks gets the placeholder, while any other is
    // returned with its outer blanks.
    return item.subject.trimmed().isEmpty() ? QStringLiteral("无主题邮件") : item.subject;
}

// The order of the tests matters: an urgent direct letter gets "info", not "danger", because the
// category is tested before the priority.
QString accentRole(const MailRadarItem &item)
{
    if (item.analysisPending)
        return QStringLiteral("muted");
    if (item.category == MailRadarCategory::direct)
        return QStringLiteral("info");
    switch (item.priority) {
    case MailRadarPriority::urgent: return QStringLiteral("danger");
    case MailRadarPriority::high: return QStringLiteral("warning");
    case MailRadarPriority::normal: return QStringLiteral("brand");
    case MailRadarPriority::low: return QStringLiteral("muted");
    }
    // Reached only when the priority holds a value outside the four cases above.
    return QStringLiteral("brand");
}

// A direct letter shows its category and sender role but no priority; any other analysed mail
// shows priority, then category. A deadline comes last in both cases.
QList<Badge> badges(const MailRadarItem &item)
{
    if (item.analysisPending)
        return {{QStringLiteral("等待分析"), QStringLiteral("muted")}};
    if (item.isRecallNotice)
        return {};
    QList<Badge> list;
    // Pending and direct items are ruled out here, so accentRole returns the colour of the
    // priority: a high one gives "warning".
    if (item.category != MailRadarCategory::direct)
        list.append({mailRadarLabel(item.priority), accentRole(item)});
    list.append({mailRadarLabel(item.category), QStringLiteral("brand")});
    if (item.category == MailRadarCategory::direct)
        list.append({mailRadarLabel(item.senderRole), QStringLiteral("info")});
    if (!item.deadlineText.isEmpty())
        list.append({item.deadlineText, QStringLiteral("warning")});
    return list;
}

// Names and statuses not listed here are shown as they came, so a new tool still gets a line.
// "official_directory" with "empty" reads "政教信息 · 无匹配".
QString toolUseLabel(const MailRadarToolUse &use)
{
    const QString name = use.name == u"official_directory" ? QStringLiteral("政教信息")
        : use.name == u"approved_memory"                   ? QStringLiteral("已批准记忆")
                                                           : use.name;
    const QString status = use.status == u"used" ? QStringLiteral("已使用")
        : use.status == u"empty"                 ? QStringLiteral("无匹配")
        : use.status == u"unavailable"           ? QStringLiteral("暂不可用")
                                                 : use.status;
    return name + QStringLiteral(" · ") + status;
}

} // namespace velmira::mail_radar_view

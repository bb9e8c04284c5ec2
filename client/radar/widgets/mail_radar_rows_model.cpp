/*
 * Flattens radar sections into one list of rows for a QML view and keeps that list up to date with
 * small model steps instead of resets. `show` stores the sections and `toggleSection` flips one
 * open or shut; both build a fresh list with `rowsOf` and hand it to `apply`. `apply` turns the
 * current rows into the new ones by removing, inserting, moving and updating, matching rows by id.
 * `data` then answers from the rows, with the display texts built on first use by `cardOf`.
 */
#include "radar/widgets/mail_radar_rows_model.h"

#include "core/display_text.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>

namespace velmira {

using namespace mail_radar_view;

namespace {

QString kindName(MailRadarRowsModel::Kind kind)
{
    switch (kind) {
    case MailRadarRowsModel::Kind::section: return QStringLiteral("section");
    case MailRadarRowsModel::Kind::card: return QStringLiteral("card");
    case MailRadarRowsModel::Kind::tile: return QStringLiteral("tile");
    }
    // Reached only by a value outside the enumerators, as each case returns.
    return QStringLiteral("section");
}

// Which of the rows, taken in their order, keep their places: the longest
// run whose places in the new list rise (the others are moved).
QList<bool> keptInPlace(const QList<int> &targets)
{
    // Patience sorting: `tails[k]` is the row ending the best run of length
    // k + 1 found so far.
    QList<int> tails;
    QList<int> previous(targets.size(), -1);
    for (int i = 0; i < targets.size(); ++i) {
        // The binary search works because the targets of the rows in `tails` always rise. For
        // targets 2, 0, 1 the row at 0 is replaced by the row at 1, then the row at 2 extends that
        // run, so the result is false, true, true and only the first row moves.
        const auto at = std::lower_bound(tails.begin(), tails.end(), targets.at(i),
                                         [&](int row, int target) { return targets.at(row) < target; });
        const qsizetype length = at - tails.begin();
        // Links to the row before this one in its run. `tails` alone can't give the run back,
        // since its entries may belong to different runs.
        previous[i] = length > 0 ? tails.at(length - 1) : -1;
        if (at == tails.end())
            tails.append(i);
        else
            *at = i;
    }
    QList<bool> kept(targets.size(), false);
    for (int row = tails.isEmpty() ? -1 : tails.last(); row >= 0; row = previous.at(row))
        kept[row] = true;
    return kept;
}

} // namespace

MailRadarRowsModel::MailRadarRowsModel(QObject *parent) : QAbstractListModel(parent) {}

int MailRadarRowsModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: the rows hang under the invalid root index and have no children themselves.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QHash<int, QByteArray> MailRadarRowsModel::roleNames() const
{
    return {{KindRole, "kind"},         {RowIdRole, "rowId"},       {SectionRole, "section"},
            {TitleRole, "title"},       {CollapsedRole, "collapsed"}, {ExpandedRole, "expanded"},
            {KeyRole, "key"},           {SubjectRole, "subject"},   {SummaryRole, "summary"},
            {TimeRole, "time"},         {UnreadRole, "unread"},     {CompletedRole, "completed"},
            {AccentRole, "accent"},     {BadgesRole, "badges"}};
}

QVariant MailRadarRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    // Headers have no item, so item roles answer with an empty value of the right type and QML
    // bindings don't see undefined. The comparison relies on the order of the role values: a role
    // that headers answer must stay below `KeyRole`.
    if (row.kind == Kind::section && role >= KeyRole)
        return role == UnreadRole || role == CompletedRole ? QVariant(false)
             : role == BadgesRole                          ? QVariant(QVariantList())
                                                           : QVariant(QString());
    switch (role) {
    case KindRole: return kindName(row.kind);
    case RowIdRole: return row.id;
    case SectionRole: return row.section;
    case TitleRole: return row.title;
    case CollapsedRole: return row.collapsed;
    case ExpandedRole: return row.expanded;
    case KeyRole: return row.item.key;
    case SubjectRole: return cardOf(row).subject;
    case SummaryRole: return cardOf(row).summary;
    case TimeRole: return cardOf(row).time;
    case UnreadRole: return row.item.isUnread;
    case CompletedRole: return row.item.completed;
    case AccentRole: return cardOf(row).accent;
    case BadgesRole: {
        QVariantList list;
        for (const Badge &badge : cardOf(row).badges)
            list.append(QVariantMap{{QStringLiteral("text"), badge.text}, {QStringLiteral("role"), badge.role}});
        return list;
    }
    default: return {};
    }
}

const MailRadarRowsModel::Card &MailRadarRowsModel::cardOf(const Row &row)
{
    // The card is built once per row and kept in it. A changed row is replaced by a fresh one from
    // `rowsOf` without a card, so its texts are built anew.
    if (!row.shown) {
        // Every text from outside is shown without bidirectional controls:
        // "请提交\u202eGNP.exe" must not read "请提交exe.PNG".
        const MailRadarItem &item = row.item;
        auto card = std::make_shared<Card>();
        card->time = formatReceivedAt(item.receivedAt);
        card->accent = accentRole(item);
        if (row.kind == Kind::tile) {
            card->subject = withoutBidiControls(item.subject);
            card->summary = withoutBidiControls(item.summaryZh);
        } else {
            card->subject = withoutBidiControls(cardSubject(item));
            card->summary = withoutBidiControls(cardSummary(item));
            // Taken by value so the text can be cleaned. Tiles skip this, so their badge list
            // stays empty.
            for (Badge badge : badges(item)) {
                badge.text = withoutBidiControls(badge.text);
                card->badges.append(badge);
            }
        }
        row.shown = std::move(card);
    }
    return *row.shown;
}

QList<MailRadarRowsModel::Row> MailRadarRowsModel::rowsOf(const QList<Section> &sections) const
{
    QList<Row> rows;
    for (const Section &section : sections) {
        Row header;
        header.id = QStringLiteral("section:") + section.name;
        header.kind = Kind::section;
        header.section = section.name;
        header.title = section.title;
        header.collapsed = section.collapsed;
        // Only a section marked collapsed depends on the user's toggle; the others are open
        // whatever `m_expanded` holds.
        header.expanded = !section.collapsed || m_expanded.contains(section.name);
        rows.append(header);
        if (!header.expanded)
            continue;
        for (const MailRadarItem &item : section.items) {
            Row row;
            // An item may stand in two sections: its row is the section's.
            row.id = section.name + u':' + item.key;
            // An opened collapsed section lists its items as tiles, not cards.
            row.kind = section.collapsed ? Kind::tile : Kind::card;
            row.section = section.name;
            row.item = item;
            rows.append(row);
        }
    }
    return rows;
}

void MailRadarRowsModel::show(const QList<Section> &sections)
{
    m_sections = sections;
    apply(rowsOf(sections));
}

void MailRadarRowsModel::toggleSection(const QString &section)
{
    // Kept by section name, so the choice outlasts later calls of `show`.
    if (m_expanded.contains(section))
        m_expanded.remove(section);
    else
        m_expanded.insert(section);
    apply(rowsOf(m_sections));
}

// Ids must be unique within `next`, as rows are found by id alone. Each change of `m_rows` has to
// sit between its begin and end calls, with the indices valid at that moment, or attached views
// lose track of the rows.
void MailRadarRowsModel::apply(QList<Row> next)
{
    m_steps = {};
    if (m_rows.isEmpty() || next.isEmpty()) {
        if (m_rows.isEmpty() && next.isEmpty())
            return;
        // Nothing to keep: no delegate is lost by starting afresh.
        beginResetModel();
        m_steps.removed = int(m_rows.size());
        m_steps.inserted = int(next.size());
        m_rows = std::move(next);
        endResetModel();
        return;
    }
    QHash<QString, int> target;
    target.reserve(next.size());
    for (int i = 0; i < next.size(); ++i)
        target.insert(next.at(i).id, i);

    // Rows that are gone, in runs from the end.
    for (int last = int(m_rows.size()) - 1; last >= 0;) {
        if (target.contains(m_rows.at(last).id)) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !target.contains(m_rows.at(first - 1).id))
            --first;
        // The bounds are inclusive. With rows A B C D and only A and D wanted, `last` stops at 2,
        // `first` goes down to 1, and one step removes both.
        beginRemoveRows({}, first, last);
        m_rows.remove(first, last - first + 1);
        endRemoveRows();
        m_steps.removed += last - first + 1;
        last = first - 1;
    }

    // The rows that keep their order stay; the others move to their places.
    QList<int> targets;
    targets.reserve(m_rows.size());
    // Only rows with a place in `next` are left, so the lookup never falls back to its default 0.
    for (const Row &row : std::as_const(m_rows))
        targets.append(target.value(row.id));
    const QList<bool> keptList = keptInPlace(targets);
    QSet<QString> kept;
    // Ids that were in the model before any insertion. It needs no update in the walk, which
    // passes each new id once.
    QSet<QString> present;
    for (int i = 0; i < m_rows.size(); ++i) {
        present.insert(m_rows.at(i).id);
        if (keptList.at(i))
            kept.insert(m_rows.at(i).id);
    }

    // Walking the new rows, everything before `i` is in place.
    for (int i = 0; i < next.size(); ++i) {
        const Row &wanted = next.at(i);
        if (i < m_rows.size() && m_rows.at(i).id == wanted.id) {
            if (!(m_rows.at(i) == wanted)) {
                m_rows[i] = wanted;
                // Without a role list, the view takes all roles of the row as changed.
                Q_EMIT dataChanged(index(i), index(i));
                ++m_steps.changed;
            }
            continue;
        }
        if (!present.contains(wanted.id)) {
            // New rows, as one insertion for a run of them.
            int end = i + 1;
            while (end < next.size() && !present.contains(next.at(end).id))
                ++end;
            beginInsertRows({}, i, end - 1);
            for (int k = i; k < end; ++k)
                m_rows.insert(k, next.at(k));
            endInsertRows();
            m_steps.inserted += end - i;
            // The loop's own increment then goes on to the first row after the run.
            i = end - 1;
            continue;
        }
        // Needs no bound check: the wanted row is in the model, not before `i` and not at `i`, so
        // it must come later.
        int at = i + 1;
        while (m_rows.at(at).id != wanted.id)
            ++at;
        // From A B C to B C A, B and C stay, so A steps aside to the end in one move and B and C
        // are never touched.
        if (kept.contains(wanted.id)) {
            // Rows that move stand before a row that stays: they step aside
            // to the end and come up to their places when their turn comes.
            beginMoveRows({}, i, at - 1, {}, int(m_rows.size()));
            const QList<Row> aside = m_rows.mid(i, at - i);
            m_rows.remove(i, at - i);
            m_rows.append(aside);
            endMoveRows();
            m_steps.moved += at - i;
        } else {
            // From A B C to C A B, A and B stay, so C alone is lifted from 2 to 0.
            beginMoveRows({}, at, at, {}, i);
            m_rows.move(at, i);
            endMoveRows();
            ++m_steps.moved;
        }
        // A move announces only the new place, so changed content needs its own signal.
        if (!(m_rows.at(i) == wanted)) {
            m_rows[i] = wanted;
            Q_EMIT dataChanged(index(i), index(i));
            ++m_steps.changed;
        }
    }
}

} // namespace velmira

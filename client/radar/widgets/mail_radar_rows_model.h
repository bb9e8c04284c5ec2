#pragma once

#include "radar/widgets/mail_radar_view_rules.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace velmira {

// The radar panel's sections as rows of one list, for a view that creates
// delegates only for the rows on screen: a section's header row, then its
// item cards (or, for a collapsed section, its tiles while it is open). A
// new state of the radar is applied as the removals, insertions, moves and
// changes that lead from the rows shown to the new ones, so that a change of
// one item touches its own rows only and the view keeps every other delegate.
class MailRadarRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Handed out by the radar panel's state.")

public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "section", "card" or "tile"
        RowIdRole,
        SectionRole,   // the section's name
        TitleRole,     // a section row's title with its count
        CollapsedRole, // a section row: a collapsed section
        ExpandedRole,  // a section row: its items are shown
        KeyRole,
        SubjectRole,
        SummaryRole,
        TimeRole,
        UnreadRole,
        CompletedRole,
        AccentRole,
        BadgesRole, // [{text, role}]
    };

    // What an item row shows; already free of bidirectional controls.
    struct Card {
        QString subject;
        QString summary;
        QString time;
        QString accent;
        QList<mail_radar_view::Badge> badges;
    };
    enum class Kind { section, card, tile };
    struct Row {
        QString id;
        Kind kind = Kind::section;
        QString section;
        QString title;
        bool collapsed = false;
        bool expanded = false;
        MailRadarItem item; // of an item row
        // What the row shows, made when a delegate first asks for it: the
        // rows off screen never need it.
        mutable std::shared_ptr<const Card> shown;

        friend bool operator==(const Row &a, const Row &b)
        {
            return a.id == b.id && a.kind == b.kind && a.section == b.section && a.title == b.title
                && a.collapsed == b.collapsed && a.expanded == b.expanded && a.item == b.item;
        }
    };

    explicit MailRadarRowsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The sections as they are now.
    void show(const QList<mail_radar_view::Section> &sections);
    // Opens or closes a collapsed section.
    Q_INVOKABLE void toggleSection(const QString &section);
    const QList<Row> &rows() const { return m_rows; }

    // The steps the last change took, for the tests.
    struct Steps {
        int removed = 0;
        int inserted = 0;
        int moved = 0;
        int changed = 0;
    };
    const Steps &lastSteps() const { return m_steps; }

private:
    QList<Row> rowsOf(const QList<mail_radar_view::Section> &sections) const;
    static const Card &cardOf(const Row &row);
    void apply(QList<Row> next);

    QList<Row> m_rows;
    QList<mail_radar_view::Section> m_sections;
    QSet<QString> m_expanded;
    Steps m_steps;
};

} // namespace velmira

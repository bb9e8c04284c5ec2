#pragma once

#include "core/lifetime.h"
#include "assistant/models/assistant_ta_course_intent.h"
#include "timetable/models/ta_course_entry.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "timetable/state/ta_course_controller.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <utility>

namespace velmira {

class NavigatorRoute;
class RootNavigator;

// An assistant hand-off as the manager page receives it. The page acts on
// each such object at most once.
class TaCourseManagerIntent : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the assistant's hand-off.")
public:
    explicit TaCourseManagerIntent(AssistantTaCourseIntent intent, QObject *parent = nullptr)
        : QObject(parent), m_intent(std::move(intent))
    {
    }
    const AssistantTaCourseIntent &intent() const { return m_intent; }
    bool isTakenUp() const { return m_takenUp; }
    // True only the first time: whichever page takes it up acts on it.
    bool takeUp() { return !std::exchange(m_takenUp, true); }

private:
    AssistantTaCourseIntent m_intent;
    bool m_takenUp = false;
};

// The editor's values while its modal is open, and its rules: picked times
// keep the end after the start, the repeat choice preselects this week, and
// saving checks the times and the week.
class TaCourseEditorState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the manager page.")
    Q_PROPERTY(QString editorTitle READ editorTitle CONSTANT)
    Q_PROPERTY(QString title MEMBER m_title NOTIFY changed)
    Q_PROPERTY(QString location MEMBER m_location NOTIFY changed)
    Q_PROPERTY(int weekday READ weekday WRITE setWeekday NOTIFY changed)
    Q_PROPERTY(int startMinutes READ startMinutes NOTIFY changed)
    Q_PROPERTY(int endMinutes READ endMinutes NOTIFY changed)
    Q_PROPERTY(QString startLabel READ startLabel NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)
    Q_PROPERTY(bool singleWeek READ singleWeek NOTIFY changed)
    Q_PROPERTY(QString weekStart READ weekStartText NOTIFY changed)
    Q_PROPERTY(QString weekLabel READ weekLabel NOTIFY changed)

public:
    static const QDate kFirstDate;
    static const QDate kLastDate;

    // `today` is the device's date, for the single-week preselection.
    TaCourseEditorState(std::optional<TaCourseEntry> initial, bool isNew, QDate today, QObject *parent = nullptr);

    QString editorTitle() const;
    int weekday() const { return m_weekday; }
    void setWeekday(int weekday);
    int startMinutes() const { return m_start; }
    int endMinutes() const { return m_end; }
    QString startLabel() const { return TaCourseEntry::formatMinutes(m_start); }
    QString endLabel() const { return TaCourseEntry::formatMinutes(m_end); }
    bool singleWeek() const { return m_repeat == TaCourseRepeatType::singleWeek; }
    QString weekStartText() const { return m_weekStart ? m_weekStart->toString(Qt::ISODate) : QString(); }
    QString weekLabel() const;
    QString title() const { return m_title; }
    QString location() const { return m_location; }

    // Minutes after midnight picked in the time pickers.
    Q_INVOKABLE void pickStart(int minutes);
    Q_INVOKABLE void pickEnd(int minutes);
    Q_INVOKABLE void chooseRepeat(bool singleWeek);
    // "yyyy-MM-dd" from the date picker; its week's Monday becomes the week.
    Q_INVOKABLE void pickWeek(const QString &date);
    // The date the week picker starts at: the chosen week or today.
    Q_INVOKABLE QString weekPickerStart() const;
    // Opens `picker` (a time or date picker) as an adaptive modal over
    // `context` and hands its answer to pickStart, pickEnd or pickWeek, as
    // `field` ("start", "end", "week") says. Nothing happens when the editor
    // is gone by then.
    Q_INVOKABLE void openPicker(QQmlComponent *picker, QQuickItem *context, const QString &label,
                                const QString &field);
    // Empty when the entry is ready (then result() holds it), else the
    // message to show; the editor stays open then.
    Q_INVOKABLE QString submit();
    const std::optional<TaCourseEntry> &result() const { return m_result; }

Q_SIGNALS:
    void changed();

private:
    std::optional<TaCourseEntry> m_initial;
    bool m_isNew;
    QDate m_today;
    QString m_title;
    QString m_location;
    int m_weekday = 1;
    int m_start = 480;
    int m_end = 530;
    TaCourseRepeatType m_repeat = TaCourseRepeatType::weekly;
    std::optional<QDate> m_weekStart;
    std::optional<TaCourseEntry> m_result;
    Lifetime m_lifetime;
};

// The TA course manager's state: the cards, the changes the user starts
// (add, edit, delete, export, import), the assistant's intent and the page's
// context for the assistant. TaCourseManagerPage.qml draws it; every modal
// it opens comes from the components the page hands in.
class TaCourseManagerPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(TaCourseManagerPageState)
    Q_PROPERTY(velmira::TaCourseController *controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QObject *intent READ intentObject WRITE setIntentObject NOTIFY changed)
    Q_PROPERTY(velmira::AssistantContextCoordinator *contextCoordinator READ contextCoordinator WRITE
                   setContextCoordinator NOTIFY changed)
    // The page's root: toasts, modals and the after-frame wait use its window.
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY changed)
    // Content of the editor modal; reads `currentEditor`.
    Q_PROPERTY(QQmlComponent *editorComponent MEMBER m_editorComponent NOTIFY changed)
    // Content of the small dialogs; reads `dialog` ({title, message,
    // cancelText, confirmText, confirmEnabled}) and closes with true to go on.
    Q_PROPERTY(QQmlComponent *dialogComponent MEMBER m_dialogComponent NOTIFY changed)
    Q_PROPERTY(velmira::TaCourseEditorState *currentEditor READ currentEditor NOTIFY editorChanged)
    Q_PROPERTY(QVariantMap dialog READ dialog NOTIFY dialogChanged)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool isMutating READ isMutating NOTIFY changed)
    Q_PROPERTY(QString headerSubtitle READ headerSubtitle NOTIFY changed)

public:
    static const QString kStaleIntent;

    static const QString kRouteName; // "TaCourseManagerPage"

    explicit TaCourseManagerPageState(QObject *parent = nullptr);
    ~TaCourseManagerPageState() override;

    // Pushes the manager page on `navigator`. With an intent (the assistant's
    // hand-off) the route is named kRouteName and the page owns the intent
    // object; without one (the schedule header) the route has no name.
    // Nullptr when the page could not be created.
    static NavigatorRoute *push(RootNavigator &navigator, TaCourseController &controller,
                                std::optional<AssistantTaCourseIntent> intent = std::nullopt);

    TaCourseController *controller() const { return m_controller.data(); }
    void setController(TaCourseController *controller);
    QObject *intentObject() const { return m_intent.data(); }
    void setIntentObject(QObject *intent);
    AssistantContextCoordinator *contextCoordinator() const { return m_registration.coordinator(); }
    void setContextCoordinator(AssistantContextCoordinator *coordinator);
    TaCourseEditorState *currentEditor() const { return m_editor.data(); }
    const QVariantMap &dialog() const { return m_dialog; }

    QVariantList cards() const;
    int count() const { return m_controller ? m_controller->entryCount() : 0; }
    bool isLoading() const { return m_controller && m_controller->isLoading(); }
    bool isMutating() const { return m_controller && m_controller->isMutating(); }
    QString headerSubtitle() const;
    AssistantCurrentPageContext currentPageContext() const;

    static QString weekdayLabel(int weekday);
    static QString repeatLabel(const TaCourseEntry &entry);
    // {"version":1,"entries":[...]} of the entries, in their order.
    static QByteArray exportBytes(const QList<TaCourseEntry> &entries);
    // The entries of an export file; throws on anything unreadable.
    static QList<TaCourseEntry> readImportFile(const QByteArray &bytes);
    static bool intentIsCurrent(const AssistantTaCourseIntent &intent, qint64 revision,
                                const QList<TaCourseEntry> &entries);

    // The page's actions (QML calls them; each runs to its end by itself).
    Q_INVOKABLE void addEntry();
    Q_INVOKABLE void editEntry(const QString &id);
    Q_INVOKABLE void deleteEntry(const QString &id);
    Q_INVOKABLE void exportEntries();
    Q_INVOKABLE void importEntries();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    void editorChanged();
    void dialogChanged();

private:
    bool isShown() const;
    void toast(const QString &text) const;
    void onControllerChanged();
    void scheduleIntent();
    std::optional<TaCourseEntry> entryWithId(const QString &id) const;

    QCoro::Task<std::optional<TaCourseEntry>> openEditor(std::optional<TaCourseEntry> initial, bool isNew);
    QCoro::Task<bool> openDialog(QVariantMap dialog, QString label);
    QCoro::Task<bool> confirmDelete(TaCourseEntry entry);
    void showMutationResult(const TaCourseMutationResult &result, const QString &success);

    QCoro::Task<> runAdd();
    QCoro::Task<> runEdit(TaCourseEntry entry);
    QCoro::Task<> runDelete(TaCourseEntry entry);
    QCoro::Task<> runExport();
    QCoro::Task<> runImport();
    QCoro::Task<> runIntent(AssistantTaCourseIntent intent);

    QPointer<TaCourseController> m_controller;
    QPointer<QObject> m_intent;
    AssistantContextRegistration m_registration;
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_editorComponent;
    QPointer<QQmlComponent> m_dialogComponent;
    QPointer<TaCourseEditorState> m_editor;
    QVariantMap m_dialog;
    bool m_completed = false;
    Lifetime m_lifetime;
};

} // namespace velmira

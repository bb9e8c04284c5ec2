#pragma once

#include "core/lifetime.h"
#include "campus/models/campus_directory.h"
#include "campus/models/teacher_review_models.h"
#include "timetable/models/timetable_data.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class TeacherReviewService;

// The courses of the timetable that link the student to the teacher: a
// course counts when one of the names in its teacher text (split at ; ； , ，
// 、 & / and the blanks around them) is the teacher's exact name; at most 8.
QList<TeacherReviewCourseEvidence> teacherReviewCourseEvidence(const OfficialTeacherProfile &profile,
                                                               const std::optional<TimetableData> &timetable);
// The five overall counts to draw: the summary's when they add up to more
// than 0, else counted from the loaded items when they are all the reviews,
// else none.
std::optional<std::array<qint64, 5>> effectiveRatingCounts(const TeacherReviewPageData &page);
// "code · name · semester", the empty ones left out.
QString courseEvidenceLine(const TeacherReviewCourseEvidence &evidence);

// The review editor's state: five ratings (0 while unrated), the comment and
// the save.
class TeacherReviewEditorState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the reviews section.")
    Q_PROPERTY(bool editing READ editing CONSTANT)
    Q_PROPERTY(QStringList evidence READ evidenceLines CONSTANT)
    Q_PROPERTY(int overall READ overall NOTIFY changed)
    Q_PROPERTY(QVariantList ratings READ ratings NOTIFY changed)
    Q_PROPERTY(QString comment READ comment WRITE setComment NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool showErrors READ showErrors NOTIFY changed)
    Q_PROPERTY(bool complete READ complete NOTIFY changed)
    Q_PROPERTY(int aspectCount READ aspectCount NOTIFY changed)

public:
    static constexpr int kMaxComment = 2000;
    using Submit = std::function<QCoro::Task<TeacherReviewMineState>(TeacherReviewDraft)>;

    TeacherReviewEditorState(std::optional<TeacherReviewEntry> own, QList<TeacherReviewCourseEvidence> evidence,
                             Submit submit, QObject *parent = nullptr);
    ~TeacherReviewEditorState() override;

    bool editing() const { return m_own.has_value(); }
    QStringList evidenceLines() const;
    int overall() const { return m_ratings[0]; }
    // [{title, low, high, value}] for the four aspects.
    QVariantList ratings() const;
    QString comment() const { return m_comment; }
    void setComment(const QString &comment);
    bool saving() const { return m_saving; }
    bool showErrors() const { return m_showErrors; }
    bool complete() const;
    int aspectCount() const;
    const std::optional<TeacherReviewMineState> &savedState() const { return m_saved; }

    // 0 the overall score, 1…4 the aspects in their order.
    Q_INVOKABLE void setRating(int index, int value);
    Q_INVOKABLE void save();

Q_SIGNALS:
    void changed();
    // The save went through: the modal closes.
    void saved();
    void failed(const QString &message);

private:
    QCoro::Task<> submit(TeacherReviewDraft draft);

    std::optional<TeacherReviewEntry> m_own;
    QList<TeacherReviewCourseEvidence> m_evidence;
    Submit m_submit;
    std::array<int, 5> m_ratings{};
    QString m_comment;
    bool m_saving = false;
    bool m_showErrors = false;
    std::optional<TeacherReviewMineState> m_saved;
    Lifetime m_lifetime;
};

// The students' reviews at the foot of a teacher's profile: summary,
// distribution, scope, the own review first, the others page by page, and
// the editor.
class TeacherReviewsSectionState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *teacherModel READ teacherModel WRITE setTeacherModel NOTIFY inputsChanged)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY inputsChanged)
    Q_PROPERTY(QQmlComponent *editorComponent MEMBER m_editorComponent NOTIFY inputsChanged)
    Q_PROPERTY(velmira::TeacherReviewEditorState *editor READ editor NOTIFY editorChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool courseLinkedOnly READ courseLinkedOnly NOTIFY changed)
    Q_PROPERTY(bool editingAllowed READ editingAllowed NOTIFY changed)
    Q_PROPERTY(bool showHeaderButton READ showHeaderButton NOTIFY changed)
    Q_PROPERTY(bool showSummary READ showSummary NOTIFY changed)
    Q_PROPERTY(bool showScopePicker READ showScopePicker NOTIFY changed)
    Q_PROPERTY(QVariantMap summary READ summary NOTIFY changed)
    Q_PROPERTY(QVariantList distribution READ distribution NOTIFY changed)
    Q_PROPERTY(QString suspensionText READ suspensionText NOTIFY changed)
    Q_PROPERTY(QVariantMap own READ own NOTIFY changed)
    Q_PROPERTY(QVariantList feed READ feed NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString emptyAction READ emptyAction NOTIFY changed)
    Q_PROPERTY(bool canLoadMore READ canLoadMore NOTIFY changed)

public:
    using ServiceFactory = std::function<std::unique_ptr<TeacherReviewService>(AppSessionController *)>;
    static void setServiceFactoryForTesting(ServiceFactory factory);

    explicit TeacherReviewsSectionState(QObject *parent = nullptr);
    ~TeacherReviewsSectionState() override;

    QObject *teacherModel() const { return m_teacherModel; }
    void setTeacherModel(QObject *model);
    TeacherReviewEditorState *editor() const { return m_editor; }
    bool loading() const { return m_loading; }
    bool loadingMore() const { return m_loadingMore; }
    bool failed() const { return !m_loading && m_error.has_value(); }
    bool courseLinkedOnly() const { return m_courseLinkedOnly; }
    bool editingAllowed() const { return !m_mine || !m_mine->suspendedUntil; }
    bool showHeaderButton() const;
    bool showSummary() const;
    bool showScopePicker() const;
    QVariantMap summary() const;
    QVariantList distribution() const;
    QString suspensionText() const;
    QVariantMap own() const;
    QVariantList feed() const;
    QString emptyText() const;
    QString emptyAction() const;
    bool canLoadMore() const;
    const std::optional<TeacherReviewPageData> &page() const { return m_page; }

    Q_INVOKABLE void reload();
    Q_INVOKABLE void toggleScope();
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void openEditor();
    Q_INVOKABLE void runEmptyAction();

Q_SIGNALS:
    void inputsChanged();
    void changed();
    void editorChanged();

private:
    QCoro::Task<> load();
    QCoro::Task<> fetchMore();
    QCoro::Task<> edit();
    QString reviewKey() const;
    QString userName() const;
    void toast(const QString &text, const QString &kind);
    bool shown() const;

    QPointer<QObject> m_teacherModel;
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_editorComponent;
    QPointer<TeacherReviewEditorState> m_editor;
    // Shared with the requests it runs: a section that goes away mid-request
    // closes the service, and the request still finishes its retries on it.
    std::shared_ptr<TeacherReviewService> m_service;
    QString m_loadedKey;
    QString m_loadedUser;
    std::optional<TeacherReviewPageData> m_page;
    std::optional<TeacherReviewMineState> m_mine;
    bool m_loading = true;
    bool m_loadingMore = false;
    bool m_courseLinkedOnly = false;
    std::optional<QString> m_error;
    quint64 m_loadCounter = 0;
    Lifetime m_lifetime;
};

} // namespace velmira

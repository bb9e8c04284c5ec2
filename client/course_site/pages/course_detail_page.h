/*
 * Backs a course page in QML: it exposes the course's sections, download state and dialog data as
 * properties, and offers methods the page calls to load, open modules and download files. The free
 * functions in course_detail turn course and plan values into routes and text, and the two QObject
 * classes hand their members to them, as heroLine() and notes() do. Work that can suspend returns
 * a QCoro task, while QML gets void methods and follows progress through changed() and
 * dialogChanged(). Objects that may go away in between are held in QPointers.
 */
#pragma once

#include "core/lifetime.h"
#include "assistant/models/assistant_action.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/timeline_item.h"
#include "course_site/pages/course_download_plan.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "course_site/services/course_archive_service.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmira {

class AppSessionController;
class AssistantResourceLibraryController;
class NativeActions;

// What a caller hands over when the page is pushed. It travels inside a QVariant, so it has to
// stay default-constructible and copyable; copies share the same controller and nativeActions
// pointers.
struct CourseDetailPageInputs {
    AppSessionController *controller = nullptr;
    CourseSummary course;
    bool autoStartBatchDownload = false;
    AssistantCourseFileScope fileScope = AssistantCourseFileScope::all;
    // The desktop's own when not given.
    const NativeActions *nativeActions = nullptr;
};

// The course page's rules, apart from the screen.
namespace course_detail {

enum class ModuleRoute { folder, activity, resource, details };
ModuleRoute routeFor(const CourseModule &module);
// The item the activity page opens a module with.
TimelineItem moduleTimelineItem(const CourseSummary &course, const CourseModule &module);
// "章节 <n> · 活动 <modules over all sections>".
QString heroLine(const std::vector<CourseContentSection> &sections);
QString sectionSubtitle(const CourseContentSection &section);
bool sectionStartsExpanded(const CourseContentSection &section);
// "Due: yyyy-MM-dd HH:mm" (local) for the first due-like date with a time.
QString moduleDueLine(const CourseModule &module);
// Each date as "<label> <time>", "-" in place of a time that is not set.
QStringList moduleDateLines(const CourseModule &module);
// B, then KB, MB and GB with one decimal.
QString formatBytes(qint64 bytes);
qint64 knownBytes(const std::vector<course_download::File> &files);

// The selection dialog's texts.
QString selectionHeader(int selected, qint64 knownBytes);
QString selectionNotes(const course_download::Plan &plan);
QString fileLine(const course_download::File &file);

// The confirmation dialog's texts.
QString confirmationTitle(bool automatic);
QString confirmationLead(const std::vector<course_download::File> &files, bool automatic,
                         AssistantCourseFileScope scope);
// The first six names as "• <name>"; the count beyond them, else empty.
QStringList confirmationNames(const std::vector<course_download::File> &files);
QString confirmationMore(const std::vector<course_download::File> &files);

} // namespace course_detail

// The selection dialog's ticks: what may be added, and why not.
class CourseFileSelectionState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the course page.")
    Q_PROPERTY(QVariantList files READ files NOTIFY changed)
    Q_PROPERTY(QString header READ header NOTIFY changed)
    Q_PROPERTY(QString notes READ notes CONSTANT)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)

public:
    // The plan is taken by value, so the dialog keeps its own copy even if the page's sections are
    // reloaded while it is open.
    CourseFileSelectionState(course_download::Plan plan, AssistantCourseFileScope scope, QObject *parent = nullptr);

    QVariantList files() const;
    QString header() const;
    // Built from m_plan alone. The property is CONSTANT, so QML does not watch it: a plan changed
    // after construction would leave the old notes on screen.
    QString notes() const { return course_detail::selectionNotes(m_plan); }
    QString errorMessage() const { return m_error; }
    int selectedCount() const { return int(m_selected.size()); }

    Q_INVOKABLE void toggle(int index);
    Q_INVOKABLE void clear();
    // The ticked files in plan order.
    std::vector<course_download::File> selection() const;

Q_SIGNALS:
    // The one notify signal for files, header, errorMessage and selectedCount; changing what they
    // read without emitting it leaves their bindings stale.
    void changed();

private:
    qint64 selectedBytes() const;

    course_download::Plan m_plan;
    QStringList m_selected;
    QString m_error;
};

// One course: its sections and modules, and the batch download of its files
// into one ZIP that goes into the assistant's resource library.
class CourseDetailPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariant inputs READ inputsVariant WRITE setInputsVariant NOTIFY changed)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY changed)
    Q_PROPERTY(QQmlComponent *selectionDialog MEMBER m_selectionDialog NOTIFY changed)
    Q_PROPERTY(QQmlComponent *confirmationDialog MEMBER m_confirmationDialog NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString heroLine READ heroLine NOTIFY changed)
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
    Q_PROPERTY(QVariantMap archive READ archive NOTIFY changed)
    Q_PROPERTY(CourseFileSelectionState *selection READ selection NOTIFY dialogChanged)
    Q_PROPERTY(QVariantMap confirmation READ confirmation NOTIFY dialogChanged)

public:
    using BuilderFactory = std::function<std::shared_ptr<CourseArchiveBuilder>()>;

    explicit CourseDetailPageState(QObject *parent = nullptr);
    ~CourseDetailPageState() override;

    QVariant inputsVariant() const { return QVariant::fromValue(m_inputs); }
    void setInputsVariant(const QVariant &inputs);
    QString title() const { return m_inputs.course.fullName; }
    bool loading() const { return m_loading; }
    bool downloading() const { return m_downloading; }
    QString errorMessage() const { return m_error.value_or(QString()); }
    QString progressText() const { return m_progress.value_or(QString()); }
    QString heroLine() const { return course_detail::heroLine(m_sections); }
    QVariantList sections() const;
    QVariantMap archive() const;
    // Null when no selection state is set or once it has been destroyed, because m_selection is a
    // QPointer; bindings have to cope with null.
    CourseFileSelectionState *selection() const { return m_selection; }
    QVariantMap confirmation() const { return m_confirmation; }

    // Tests hand in the builder the page makes on first use.
    static void setBuilderFactoryForTesting(BuilderFactory factory);

    Q_INVOKABLE void load();
    Q_INVOKABLE void openModule(int section, int module);
    Q_INVOKABLE void openArchive();
    // The download button: manual mode over every file.
    Q_INVOKABLE void startBatchDownload();
    // Not invokable, so it is for C++ callers. QCoro tasks start at once and run on if the
    // returned task is dropped, so the page may be destroyed while one is suspended; code after a
    // co_await must allow for that.
    QCoro::Task<> startBatchDownload(bool automatic, AssistantCourseFileScope scope);

    void classBegin() override {}
    // The QML engine calls this after the initial property values are set, so it is the first
    // point where inputs, pageItem and both dialogs can be used together.
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    // Separate from changed(), so a change of dialog data need not re-evaluate sections and the
    // other page bindings.
    void dialogChanged();

private:
    QCoro::Task<> loadTask();
    // Takes the module by value: the coroutine frame then owns its copy, whereas a reference into
    // m_sections would dangle if a reload replaced the sections during a suspension.
    QCoro::Task<> openModuleTask(CourseModule module);
    QCoro::Task<> openArchiveTask(CourseArchiveResult archive);
    // An absent result and an empty vector are different answers, so test the optional before
    // reading the files.
    QCoro::Task<std::optional<std::vector<course_download::File>>> selectFiles(course_download::Plan plan,
                                                                              AssistantCourseFileScope scope);
    QCoro::Task<bool> confirmDownload(std::vector<course_download::File> files, bool automatic,
                                      AssistantCourseFileScope scope);
    QCoro::Task<> downloadFiles(std::vector<course_download::File> files);
    void scheduleAutomaticStart();
    void resolveScope();
    void dispose();
    bool isShown() const;
    void toast(const QString &text, int durationMs = 4000) const;
    QString baseUrl() const;
    const NativeActions &nativeActions() const;
    CourseArchiveBuilder &archiveBuilder();

    CourseDetailPageInputs m_inputs;
    QPointer<AppSessionController> m_session;
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_selectionDialog;
    QPointer<QQmlComponent> m_confirmationDialog;
    QPointer<CourseFileSelectionState> m_selection;
    QVariantMap m_confirmation;
    std::vector<CourseContentSection> m_sections;
    bool m_loading = false;
    bool m_downloading = false;
    bool m_pendingAutomatic = false;
    bool m_completed = false;
    std::optional<QString> m_error;
    std::optional<QString> m_progress;
    std::optional<CourseArchiveResult> m_archive;
    std::shared_ptr<CourseArchiveBuilder> m_builder;
    QPointer<AssistantContextCoordinator> m_coordinator;
    std::optional<AssistantContextRegistration> m_registration;
    QPointer<AssistantResourceLibraryController> m_library;
    // Declared last and so destroyed first, while the members above still exist; a member added
    // below it would be gone before it.
    Lifetime m_lifetime;
};

} // namespace velmira

// Lets the struct travel in a QVariant, both for the inputs property and for the page routes. It
// must stand outside the namespace, with the qualified name, because the macro specialises a Qt
// template.
Q_DECLARE_METATYPE(velmira::CourseDetailPageInputs)

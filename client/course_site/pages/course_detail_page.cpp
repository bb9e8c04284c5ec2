#include "course_site/pages/course_detail_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/fs_path.h"
#include "core/logging.h"
#include "core/platform_error.h"
#include "core/url_origin.h"
#include "models/web_session_snapshot.h"
#include "course_site/pages/quorel_timeline.h"
#include "assistant/services/assistant_resource_library.h"
#include "course_site/services/course_site_urls.h"
#include "course_site/services/moodle_api_client.h"
#include "course_site/services/moodle_api_exception.h"
#include "services/native_actions.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "assistant/widgets/assistant_resource_library_scope.h"
#include "course_site/pages/course_page_routes.h"
#include "state/app_session_controller.h"
#include "assistant/state/assistant_resource_library_controller.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickWindow>

#include <filesystem>

namespace velmira {

namespace {

const QString kLoadFailed = QStringLiteral("课程内容加载失败，请稍后重试。");
const QString kSessionChanged = QStringLiteral("登录状态已变化，请重新打开课程页面。");

CourseDetailPageState::BuilderFactory &builderFactory()
{
    static CourseDetailPageState::BuilderFactory factory;
    return factory;
}

QString colorName(QRgb rgb)
{
    return QColor::fromRgb(rgb).name(QColor::HexRgb);
}

} // namespace

namespace course_detail {

ModuleRoute routeFor(const CourseModule &module)
{
    const QString type = module.moduleName.toLower();
    if (type.contains(u"folder"))
        return ModuleRoute::folder;
    if (type.contains(u"assign") || type.contains(u"forum") || type.contains(u"mediasite"))
        return ModuleRoute::activity;
    if (type.contains(u"resource"))
        return ModuleRoute::resource;
    return ModuleRoute::details;
}

TimelineItem moduleTimelineItem(const CourseSummary &course, const CourseModule &module)
{
    return quorel::moduleTimelineItem(course, module, QStringLiteral("Assignment is due"));
}

QString heroLine(const std::vector<CourseContentSection> &sections)
{
    qsizetype modules = 0;
    for (const CourseContentSection &section : sections)
        modules += qsizetype(section.modules.size());
    return QStringLiteral("章节 %1 · 活动 %2").arg(sections.size()).arg(modules);
}

QString sectionSubtitle(const CourseContentSection &section)
{
    return QStringLiteral("Section %1 · %2 activities").arg(section.sectionNumber).arg(section.modules.size());
}

bool sectionStartsExpanded(const CourseContentSection &section)
{
    return section.sectionNumber == 0 || section.sectionNumber == 1;
}

QString moduleDueLine(const CourseModule &module)
{
    for (const CourseModuleDate &date : module.dates) {
        if (!date.dataId.toLower().contains(u"due"))
            continue;
        const std::optional<Instant> time = date.dateTime();
        return time ? QStringLiteral("Due: ") + quorel::formatLocal(*time, QStringLiteral("yyyy-MM-dd HH:mm"))
                    : QString();
    }
    return {};
}

QStringList moduleDateLines(const CourseModule &module)
{
    QStringList lines;
    for (const CourseModuleDate &date : module.dates) {
        const std::optional<Instant> time = date.timestamp > 0 ? date.dateTime() : std::nullopt;
        lines << date.label + u' '
                     + (time ? quorel::formatLocal(*time, QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-"));
    }
    return lines;
}

QString formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1048576)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    if (bytes >= 1073741824)
        return QStringLiteral("%1 GB").arg(double(bytes) / 1073741824.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
}

qint64 knownBytes(const std::vector<course_download::File> &files)
{
    qint64 total = 0;
    for (const course_download::File &file : files)
        total += std::max<qint64>(0, file.knownSize);
    return total;
}

QString selectionHeader(int selected, qint64 known)
{
    QString text = QStringLiteral("已选 %1/%2 个").arg(selected).arg(course_download::kMaxFiles);
    if (known >= 1)
        text += QStringLiteral(" · ") + formatBytes(known);
    return text;
}

QString selectionNotes(const course_download::Plan &plan)
{
    QStringList notes;
    if (plan.duplicates > 0)
        notes << QStringLiteral("已去重 %1 个重复文件").arg(plan.duplicates);
    if (plan.ignored > 0)
        notes << QStringLiteral("已忽略 %1 个非同源或无效地址").arg(plan.ignored);
    if (plan.omitted > 0)
        notes << QStringLiteral("文件较多，本次仅显示前 100 个，另有 %1 个未列出").arg(plan.omitted);
    return notes.join(u'；');
}

QString fileLine(const course_download::File &file)
{
    QString line = course_download::categoryLabel(file.fileName) + QStringLiteral(" · ") + file.sectionName
                   + QStringLiteral(" · ") + file.moduleTitle;
    if (file.knownSize > 0)
        line += QStringLiteral(" · ") + formatBytes(file.knownSize);
    return line;
}

QString confirmationTitle(bool automatic)
{
    return automatic ? QStringLiteral("Pirra已选好打包内容") : QStringLiteral("确认生成 ZIP");
}

QString confirmationLead(const std::vector<course_download::File> &files, bool automatic,
                         AssistantCourseFileScope scope)
{
    const qint64 known = knownBytes(files);
    const QString size = known >= 1 ? QStringLiteral("，已知总大小 ") + formatBytes(known) : QString();
    if (automatic)
        return QStringLiteral("Pirra按“%1”匹配了 %2 个文件").arg(course_download::scopeLabel(scope)).arg(files.size())
               + size + u'。';
    return QStringLiteral("将在本机整理 %1 个课程文件").arg(files.size()) + size + u'。';
}

QStringList confirmationNames(const std::vector<course_download::File> &files)
{
    QStringList names;
    for (size_t i = 0; i < files.size() && i < 6; ++i)
        names << QStringLiteral("• ") + files[i].fileName;
    return names;
}

QString confirmationMore(const std::vector<course_download::File> &files)
{
    return files.size() > 6 ? QStringLiteral("另有 %1 个文件").arg(files.size() - 6) : QString();
}

} // namespace course_detail

// ---- Selection dialog --------------------------------------------------------

CourseFileSelectionState::CourseFileSelectionState(course_download::Plan plan, AssistantCourseFileScope scope,
                                                   QObject *parent)
    : QObject(parent), m_plan(std::move(plan))
{
    for (const course_download::File &file : course_download::defaultSelection(m_plan, scope))
        m_selected << file.url;
}

QVariantList CourseFileSelectionState::files() const
{
    QVariantList rows;
    for (const course_download::File &file : m_plan.files) {
        rows << QVariantMap{{QStringLiteral("name"), file.fileName},
                            {QStringLiteral("line"), course_detail::fileLine(file)},
                            {QStringLiteral("selected"), m_selected.contains(file.url)}};
    }
    return rows;
}

qint64 CourseFileSelectionState::selectedBytes() const
{
    return course_detail::knownBytes(selection());
}

QString CourseFileSelectionState::header() const
{
    return course_detail::selectionHeader(selectedCount(), selectedBytes());
}

void CourseFileSelectionState::toggle(int index)
{
    if (index < 0 || size_t(index) >= m_plan.files.size())
        return;
    const course_download::File &file = m_plan.files[size_t(index)];
    m_error.clear();
    if (m_selected.removeOne(file.url)) {
        Q_EMIT changed();
        return;
    }
    if (m_selected.size() >= course_download::kMaxFiles)
        m_error = QStringLiteral("一次最多选择 100 个文件。");
    else if (file.knownSize > 0 && selectedBytes() + file.knownSize > course_download::kMaxKnownBytes)
        m_error = QStringLiteral("已知文件总大小不能超过 512 MB。");
    else
        m_selected << file.url;
    Q_EMIT changed();
}

void CourseFileSelectionState::clear()
{
    m_selected.clear();
    m_error.clear();
    Q_EMIT changed();
}

std::vector<course_download::File> CourseFileSelectionState::selection() const
{
    std::vector<course_download::File> chosen;
    for (const course_download::File &file : m_plan.files) {
        if (m_selected.contains(file.url))
            chosen.push_back(file);
    }
    return chosen;
}

// ---- Page ------------------------------------------------------------------

CourseDetailPageState::CourseDetailPageState(QObject *parent) : QObject(parent) {}

CourseDetailPageState::~CourseDetailPageState()
{
    dispose();
}

void CourseDetailPageState::setBuilderFactoryForTesting(BuilderFactory factory)
{
    builderFactory() = std::move(factory);
}

void CourseDetailPageState::setInputsVariant(const QVariant &inputs)
{
    if (!inputs.canConvert<CourseDetailPageInputs>())
        return;
    m_inputs = inputs.value<CourseDetailPageInputs>();
    m_session = m_inputs.controller;
    m_pendingAutomatic = m_inputs.autoStartBatchDownload;
    Q_EMIT changed();
}

void CourseDetailPageState::componentComplete()
{
    m_completed = true;
    if (m_pageItem) {
        if (auto *attached = qobject_cast<AssistantContextScopeAttached *>(
                qmlAttachedPropertiesObject<AssistantContextScope>(m_pageItem.data(), true)))
            connect(attached, &AssistantContextScopeAttached::valuesChanged, this,
                    &CourseDetailPageState::resolveScope, Qt::UniqueConnection);
        if (auto *library = qobject_cast<AssistantResourceLibraryScopeAttached *>(
                qmlAttachedPropertiesObject<AssistantResourceLibraryScope>(m_pageItem.data(), true)))
            connect(library, &AssistantResourceLibraryScopeAttached::controllerChanged, this,
                    &CourseDetailPageState::resolveScope, Qt::UniqueConnection);
        connect(m_pageItem, &QObject::destroyed, this, [this] { dispose(); });
    }
    resolveScope();
    load();
}

void CourseDetailPageState::resolveScope()
{
    if (!m_pageItem || !m_lifetime.alive())
        return;
    if (auto *library = qobject_cast<AssistantResourceLibraryScopeAttached *>(
            qmlAttachedPropertiesObject<AssistantResourceLibraryScope>(m_pageItem.data(), true)))
        m_library = library->controller();
    AssistantContextCoordinator *coordinator = AssistantContextScope::maybeOf(m_pageItem);
    if (!coordinator || coordinator == m_coordinator)
        return;
    if (m_registration)
        m_registration->dispose();
    m_coordinator = coordinator;
    AssistantContextContribution contribution;
    CourseDetailPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    contribution.currentPage = [self, alive]() -> std::optional<AssistantCurrentPageContext> {
        if (!alive)
            return std::nullopt;
        const CourseSummary &course = self->m_inputs.course;
        return AssistantCurrentPageContext{QStringLiteral("course"), course.fullName, QString::number(course.id),
                                           course.categoryName};
    };
    m_registration = coordinator->registerContribution(std::move(contribution));
}

void CourseDetailPageState::dispose()
{
    if (!m_lifetime.alive())
        return;
    m_lifetime.end();
    if (m_registration) {
        m_registration->dispose();
        m_registration.reset();
    }
    // Closes the builder's HTTP client at once, cutting a download under way.
    if (m_builder)
        m_builder->dispose();
}

bool CourseDetailPageState::isShown() const
{
    return m_lifetime.alive() && m_pageItem && m_pageItem->window();
}

void CourseDetailPageState::toast(const QString &text, int durationMs) const
{
    if (!m_pageItem)
        return;
    ZuviNoticeMessenger::hideCurrentSnackBar(m_pageItem);
    ZuviNoticeMessenger::showSnackBar(m_pageItem, ZuviMessageRequest{ZuviMessageContent::text(text),
                                                                      std::chrono::milliseconds(durationMs)});
}

QString CourseDetailPageState::baseUrl() const
{
    return m_session ? m_session->moodleClient().baseUrl() : QString();
}

const NativeActions &CourseDetailPageState::nativeActions() const
{
    static const NativeActions desktop;
    return m_inputs.nativeActions ? *m_inputs.nativeActions : desktop;
}

CourseArchiveBuilder &CourseDetailPageState::archiveBuilder()
{
    if (!m_builder) {
        m_builder = builderFactory() ? builderFactory()()
                                     : std::make_shared<CourseArchiveService>(
                                           std::make_shared<SecureCourseArchiveFileFetcher>());
    }
    return *m_builder;
}

QVariantList CourseDetailPageState::sections() const
{
    QVariantList list;
    for (const CourseContentSection &section : m_sections) {
        QVariantList modules;
        for (const CourseModule &module : section.modules) {
            const QString key = quorel::activityKey(module.moduleName);
            const ActivityIconSpec spec = quorel::activityIconSpec(key);
            modules << QVariantMap{{QStringLiteral("title"), module.name},
                                   {QStringLiteral("typeName"), module.moduleName},
                                   {QStringLiteral("iconRole"),
                                    key == u"page" ? QStringLiteral("activity_page") : spec.iconRole},
                                   {QStringLiteral("accent"), colorName(spec.foreground)},
                                   {QStringLiteral("tint"), colorName(spec.background)},
                                   {QStringLiteral("dueLine"), course_detail::moduleDueLine(module)}};
        }
        list << QVariantMap{{QStringLiteral("name"), section.name},
                            {QStringLiteral("subtitle"), course_detail::sectionSubtitle(section)},
                            {QStringLiteral("expanded"), course_detail::sectionStartsExpanded(section)},
                            {QStringLiteral("modules"), modules}};
    }
    return list;
}

QVariantMap CourseDetailPageState::archive() const
{
    if (!m_archive)
        return {};
    return {{QStringLiteral("fileName"), m_archive->fileName},
            {QStringLiteral("meta"), QStringLiteral("%1 个文件 · ").arg(m_archive->fileCount)
                                         + course_detail::formatBytes(m_archive->totalBytes)}};
}

// ---- Loading ---------------------------------------------------------------

void CourseDetailPageState::load()
{
    startDetached(loadTask(), lcApp, "loadTask");
}

QCoro::Task<> CourseDetailPageState::loadTask()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    QPointer<AppSessionController> session = m_session;
    std::optional<QString> error;
    try {
        if (!session)
            throw std::runtime_error("no session");
        std::vector<CourseContentSection> sections = co_await session->loadCourseContents(m_inputs.course.id);
        if (!alive || !isShown())
            co_return;
        m_sections = std::move(sections);
    } catch (const MoodleApiException &exception) {
        logCurrentFailure(lcCourse, QStringLiteral("loading a course"));
        error = exception.message();
    } catch (...) {
        logCurrentFailure(lcCourse, QStringLiteral("loading a course"));
        error = kLoadFailed;
    }
    if (!alive || !isShown())
        co_return;
    m_error = error;
    m_loading = false;
    Q_EMIT changed();
    if (!m_error && m_pendingAutomatic) {
        m_pendingAutomatic = false;
        scheduleAutomaticStart();
    }
}

void CourseDetailPageState::scheduleAutomaticStart()
{
    // After the next frame, so the loaded contents show first.
    CourseDetailPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    runAfterFrame(m_pageItem, [self, alive] {
        if (alive && self->isShown())
            startDetached(self->startBatchDownload(true, self->m_inputs.fileScope), lcApp, "startBatchDownload");
    });
}

// ---- Modules and the archive ----------------------------------------------

void CourseDetailPageState::openModule(int section, int module)
{
    if (section < 0 || size_t(section) >= m_sections.size())
        return;
    const std::vector<CourseModule> &modules = m_sections[size_t(section)].modules;
    if (module < 0 || size_t(module) >= modules.size())
        return;
    startDetached(openModuleTask(modules[size_t(module)]), lcApp, "openModuleTask");
}

QCoro::Task<> CourseDetailPageState::openModuleTask(CourseModule module)
{
    RootNavigator *navigator = RootNavigator::of(m_pageItem.data());
    if (!navigator)
        co_return;
    NavigatorRoute *route = nullptr;
    switch (course_detail::routeFor(module)) {
    case course_detail::ModuleRoute::folder:
        route = course_page_routes::pushFolderDetail(*navigator, {m_session.data(), m_inputs.course, module});
        break;
    case course_detail::ModuleRoute::activity:
        route = course_page_routes::pushTimelineDetail(
            *navigator,
            {.controller = m_session.data(), .item = course_detail::moduleTimelineItem(m_inputs.course, module)});
        break;
    case course_detail::ModuleRoute::resource:
        route = course_page_routes::pushWebMirror(*navigator, m_session.data(), module.name,
                                                  course_site_urls::moduleViewUrl(module), true,
                                                  course_site_urls::resourceActionUrl(module, baseUrl()));
        break;
    case course_detail::ModuleRoute::details:
        route = course_page_routes::pushModuleDetail(*navigator, m_inputs.course.fullName, module);
        break;
    }
    if (route)
        co_await route->whenEnded();
}

void CourseDetailPageState::openArchive()
{
    if (m_archive)
        startDetached(openArchiveTask(*m_archive), lcApp, "openArchiveTask");
}

QCoro::Task<> CourseDetailPageState::openArchiveTask(CourseArchiveResult archive)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        co_await nativeActions().openFile(archive.path, QStringLiteral("application/zip"));
    } catch (const PlatformError &error) {
        logCurrentFailure(lcPlatform, QStringLiteral("opening a course archive"));
        if (alive)
            toast(error.message().trimmed().isEmpty() ? QStringLiteral("无法打开 ZIP 文件。") : error.message());
    }
}

// ---- Batch download --------------------------------------------------------

void CourseDetailPageState::startBatchDownload()
{
    startDetached(startBatchDownload(false, AssistantCourseFileScope::all), lcApp, "startBatchDownload");
}

QCoro::Task<> CourseDetailPageState::startBatchDownload(bool automatic, AssistantCourseFileScope scope)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (m_loading || m_downloading || !isShown())
        co_return;
    course_download::Plan plan = course_download::buildPlan(m_sections, baseUrl());
    if (plan.files.empty()) {
        toast(QStringLiteral("当前课程没有可安全批量下载的文件。"));
        co_return;
    }
    std::vector<course_download::File> selection;
    if (automatic) {
        selection = course_download::defaultSelection(plan, scope);
    } else {
        std::optional<std::vector<course_download::File>> chosen = co_await selectFiles(std::move(plan), scope);
        if (!alive)
            co_return;
        if (chosen)
            selection = std::move(*chosen);
    }
    if (isShown() && !selection.empty()) {
        const bool confirmed = co_await confirmDownload(selection, automatic, scope);
        if (alive && isShown() && confirmed)
            co_await downloadFiles(std::move(selection));
        co_return;
    }
    if (automatic && isShown()) {
        toast(QStringLiteral("Pirra没有找到符合“%1”的文件，请回到对话补充要打包的类型。")
                  .arg(course_download::scopeLabel(scope)));
    }
}

QCoro::Task<std::optional<std::vector<course_download::File>>>
CourseDetailPageState::selectFiles(course_download::Plan plan, AssistantCourseFileScope scope)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_selectionDialog || !m_pageItem || !m_pageItem->window())
        co_return std::nullopt;
    auto *selection = new CourseFileSelectionState(std::move(plan), scope, this);
    m_selection = selection;
    Q_EMIT dialogChanged();
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("course-file-selection");
    options.dismissible = false;
    const double height = m_pageItem->window()->height() * 0.58;
    const QVariant closed =
        co_await ZuviAdaptiveModal::show(m_selectionDialog, m_pageItem, height + 160, 560, QStringLiteral("选择课程文件"),
                                         options);
    if (!alive)
        co_return std::nullopt;
    std::optional<std::vector<course_download::File>> result;
    if (closed.toBool())
        result = selection->selection();
    if (m_selection == selection) {
        m_selection = nullptr;
        Q_EMIT dialogChanged();
    }
    selection->deleteLater();
    co_return result;
}

QCoro::Task<bool> CourseDetailPageState::confirmDownload(std::vector<course_download::File> files, bool automatic,
                                                          AssistantCourseFileScope scope)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_confirmationDialog || !m_pageItem)
        co_return false;
    m_confirmation = {{QStringLiteral("title"), course_detail::confirmationTitle(automatic)},
                      {QStringLiteral("lead"), course_detail::confirmationLead(files, automatic, scope)},
                      {QStringLiteral("names"), course_detail::confirmationNames(files)},
                      {QStringLiteral("more"), course_detail::confirmationMore(files)}};
    Q_EMIT dialogChanged();
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("course-download-confirmation");
    options.dismissible = false;
    const QVariant closed = co_await ZuviAdaptiveModal::show(m_confirmationDialog, m_pageItem, 560, 520,
                                                             course_detail::confirmationTitle(automatic), options);
    co_return alive && closed.toBool();
}

QCoro::Task<> CourseDetailPageState::downloadFiles(std::vector<course_download::File> files)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AppSessionController> session = m_session;
    const std::optional<AppSessionLease> lease = session ? session->captureSessionLease() : std::nullopt;
    if (!lease) {
        toast(QStringLiteral("登录状态已失效，请重新登录后下载。"));
        co_return;
    }
    m_downloading = true;
    m_progress = QStringLiteral("正在建立 Quorel 下载会话…");
    Q_EMIT changed();

    std::optional<QString> message;
    int messageMs = 4000;
    // Where the ZIP goes when it should not stay in the cache folder.
    std::optional<QString> discard;
    try {
        const WebSessionSnapshotPtr snapshot = co_await session->prepareWebSession();
        if (!alive)
            co_return;
        const QString siteBase = baseUrl();
        if (!lease->isActive() || !snapshot || !urlsHaveSameOrigin(snapshot->baseUrl(), siteBase))
            throw MoodleApiException(kSessionChanged);
        const QString cookieHeader = snapshot->cookieHeaderFor(siteBase).header;
        if (cookieHeader.isEmpty())
            throw MoodleApiException(QStringLiteral("未能建立安全下载会话，请稍后重试。"));
        const QString cacheRoot = co_await nativeActions().getMailAttachmentCacheDirectory();
        if (!alive)
            co_return;
        QList<CourseArchiveEntry> entries;
        QStringList names;
        for (const course_download::File &file : files) {
            entries << CourseArchiveEntry{file.url, file.sectionName, file.moduleTitle, file.fileName};
            names << file.fileName;
        }
        CourseDetailPageState *const self = this;
        const Lifetime::Guard alive = m_lifetime.guard();
        const CourseArchiveResult built = co_await archiveBuilder().build(
            m_inputs.course.fullName, snapshot->baseUrl(), cacheRoot, cookieHeader, entries,
            [self, alive](const CourseArchiveProgress &progress) {
                if (!alive || !self->isShown())
                    return;
                self->m_progress =
                    QStringLiteral("正在整理 %1/%2：%3").arg(progress.completedFiles).arg(progress.totalFiles).arg(progress.fileName);
                Q_EMIT self->changed();
            },
            [lease] { return lease->isActive(); });
        if (!alive)
            co_return;
        // A lease that lapsed meanwhile keeps the ZIP in the user's cache
        // folder, shown nowhere.
        if (!lease->isActive())
            throw MoodleApiException(kSessionChanged);

        CourseArchiveResult shown = built;
        bool saved = false;
        std::optional<QString> refusal;
        if (AssistantResourceLibraryController *library = m_library.data()) {
            try {
                const AssistantResourceItem item = co_await library->importCourseArchive(
                    m_inputs.course.fullName, built.fileCount, built.fileName, names, built.path, built.totalBytes);
                shown = CourseArchiveResult{item.path, item.fileName, built.fileCount, built.totalBytes};
                saved = true;
                // The library holds its own copy now.
                discard = built.path;
            } catch (const AssistantResourceLibraryException &exception) {
                logCurrentFailure(lcCourse, QStringLiteral("adding downloads to the resource library"));
                refusal = exception.message();
            } catch (...) {
                discard = built.path;
                throw;
            }
        }
        // A page closed during the import still leaves the cache as for an
        // open one: the ZIP the library took goes below.
        if (alive && isShown()) {
            m_archive = shown;
            messageMs = 8000;
            if (saved)
                message = QStringLiteral("已生成 %1，并保存到Pirra资源库。").arg(built.fileName);
            else if (refusal)
                message = QStringLiteral("ZIP 已生成，但加入资源库失败：") + *refusal;
            else
                message = QStringLiteral("已生成 %1，可在课程页打开或存储。").arg(built.fileName);
        }
    } catch (const MoodleApiException &exception) {
        logCurrentFailure(lcCourse, QStringLiteral("preparing a batch download"));
        message = exception.message();
    } catch (const CourseArchiveException &exception) {
        logCurrentFailure(lcCourse, QStringLiteral("preparing a batch download"));
        message = exception.message();
    } catch (const PlatformError &error) {
        logCurrentFailure(lcCourse, QStringLiteral("preparing a batch download"));
        message = error.message().trimmed().isEmpty() ? QStringLiteral("无法访问本机文件目录。") : error.message();
    } catch (...) {
        logCurrentFailure(lcCourse, QStringLiteral("preparing a batch download"));
        message = QStringLiteral("批量下载准备失败，请稍后重试。");
    }
    if (discard) {
        // The ZIP with the work folder it was built in.
        std::error_code ignored;
        std::filesystem::remove_all(toFsPath(QFileInfo(*discard).absolutePath()), ignored);
    }
    if (!alive || !isShown())
        co_return;
    m_downloading = false;
    m_progress.reset();
    Q_EMIT changed();
    if (message)
        toast(*message, messageMs);
}

} // namespace velmira

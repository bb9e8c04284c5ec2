/*
 * Turns one folder module into a screen: its description, its file rows and a ZIP download. The
 * page first shows what the opener's inputs carry, then loads the course contents again when the
 * description or the files are empty, or on request, and takes over the matching folder. The rules
 * in folder_detail hold no page state; the class feeds them its inputs and the session's base URL.
 * Loading and downloading run as detached coroutines, which check a lifetime guard after a wait
 * before they touch a member. The inputs must be set before componentComplete, which copies the
 * description and files out of them.
 */
#include "course_site/pages/folder_detail_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "course_site/models/html_plain_text.h"
#include "models/web_session_snapshot.h"
#include "course_site/pages/timeline_detail_page.h"
#include "platform/native_channels.h"
#include "course_site/services/course_site_urls.h"
#include "course_site/services/moodle_api_client.h"
#include "services/native_file_names.h"
#include "state/app_session_controller.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace velmira {

namespace {

// Shown both when loading throws and when the loaded contents hold no matching folder.
const QString kFolderFailed = QStringLiteral("Folder 内容加载失败，请稍后重试。");

// The comparison is case-sensitive, so the caller passes a name already in lower case.
bool endsWithAny(const QString &name, std::initializer_list<const char *> suffixes)
{
    for (const char *suffix : suffixes) {
        if (name.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

} // namespace

namespace folder_detail {

// A name of spaces alone counts as no name. With sort orders in brackets, "a"(2), "B"(1), "a"(1)
// comes out as "a"(1), "B"(1), "a"(2); files equal in both keep the order they came in.
std::vector<CourseModuleContent> normalizeFiles(const std::vector<CourseModuleContent> &files)
{
    std::vector<CourseModuleContent> kept;
    for (const CourseModuleContent &file : files) {
        if (!file.fileName.trimmed().isEmpty())
            kept.push_back(file);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const CourseModuleContent &a, const CourseModuleContent &b) {
        if (a.sortOrder != b.sortOrder)
            return a.sortOrder < b.sortOrder;
        return a.fileName.toLower() < b.fileName.toLower();
    });
    return kept;
}

// The first folder that passes one of the three tests wins, so an earlier match by URL beats a
// later one by id. The result points into `sections` and is valid only while that vector lives
// unchanged; nullptr means no match.
const CourseModule *resolveFolderModule(const std::vector<CourseContentSection> &sections, const CourseModule &module)
{
    const QString url = module.url.trimmed();
    for (const CourseContentSection &section : sections) {
        for (const CourseModule &candidate : section.modules) {
            // Moodle numbers instance ids separately for each module type, so without this test a
            // module of another type with the same instance id could be taken for the folder.
            if (!candidate.moduleName.toLower().contains(u"folder"))
                continue;
            // Ids below 1 are not compared; otherwise two modules that both lack an id would match
            // each other.
            if ((module.id > 0 && module.id == candidate.id)
                || (module.instanceId > 0 && module.instanceId == candidate.instanceId))
                return &candidate;
            const QString candidateUrl = candidate.url.trimmed();
            if (!url.isEmpty() && !candidateUrl.isEmpty() && url == candidateUrl)
                return &candidate;
        }
    }
    return nullptr;
}

QString formatBytes(qint64 bytes)
{
    return bytes < 1 ? QStringLiteral("0 B") : activity_detail::formatBytes(bytes);
}

// The first test that fits decides: "scan.pdf" with the type "image/png" gives "image", because
// images are tested before PDFs. Names and types are lower-cased first, so "A.PDF" counts as a
// PDF.
QString fileIcon(const CourseModuleContent &file)
{
    const QString name = file.fileName.toLower();
    const QString type = file.mimeType.toLower();
    if (type.startsWith(u"image/") || endsWithAny(name, {".jpg", ".jpeg", ".png", ".gif", ".webp"}))
        return QStringLiteral("image");
    if (name.endsWith(u".pdf") || type.contains(u"pdf"))
        return QStringLiteral("document");
    if (endsWithAny(name, {".ppt", ".pptx"}))
        return QStringLiteral("presentation");
    if (endsWithAny(name, {".doc", ".docx"}) || type.contains(u"word"))
        return QStringLiteral("document");
    if (endsWithAny(name, {".xls", ".xlsx"}) || type.contains(u"excel") || type.contains(u"spreadsheet"))
        return QStringLiteral("spreadsheet");
    if (endsWithAny(name, {".zip", ".rar"}) || type.contains(u"zip"))
        return QStringLiteral("archive");
    return QStringLiteral("file");
}

// Details that are missing are left out instead of shown empty: a file of size 0 with no date and
// the type "application/pdf" gives just that type. With none of the three, the row invites a tap
// instead.
QString fileMeta(const CourseModuleContent &file)
{
    QStringList parts;
    if (file.fileSize > 0)
        parts << formatBytes(file.fileSize);
    if (const auto modified = file.timeModifiedAt())
        parts << activity_detail::formatDate(modified, QString());
    if (!file.mimeType.trimmed().isEmpty())
        parts << file.mimeType.trimmed();
    return parts.isEmpty() ? QStringLiteral("点击预览") : parts.join(QStringLiteral(" · "));
}

// An empty result means there is nothing to preview, and openFile then does nothing. The address
// is made absolute before it is turned into its browser form.
QString previewUrl(const QString &fileUrl, const QString &baseUrl)
{
    const QString trimmed = fileUrl.trimmed();
    if (trimmed.isEmpty())
        return QString();
    return course_site_urls::browserFileUrl(course_site_urls::absoluteFileUrl(trimmed, baseUrl));
}

// An id in the module's URL takes precedence over module.id: with module.id 7 and a query of id=42
// the result asks for 42, while id=abc does not parse and leaves 7. An id below 1 gives an empty
// string, which downloadFolder takes as nothing to download.
QString downloadUrl(const CourseModule &module, const QString &baseUrl)
{
    qint64 id = module.id;
    const QUrl url(module.url.trimmed());
    if (url.isValid() && QUrlQuery(url).hasQueryItem(QStringLiteral("id"))) {
        bool ok = false;
        const qint64 parsed = QUrlQuery(url).queryItemValue(QStringLiteral("id")).trimmed().toLongLong(&ok);
        if (ok)
            id = parsed;
    }
    if (id < 1)
        return QString();
    return baseUrl + QStringLiteral("/mod/folder/download_folder.php?id=") + QString::number(id);
}

// Replaces the characters Windows forbids in file names, one for one, so "Week 1/2: Intro" becomes
// "Week 1_2_ Intro". A blank name becomes "folder".
QString safeFileName(const QString &moduleName)
{
    QString name = moduleName.trimmed();
    if (name.isEmpty())
        return QStringLiteral("folder");
    for (QChar &c : name) {
        if (QStringView(u"\\/:*?\"<>|").contains(c))
            c = u'_';
    }
    return name;
}

QVariantMap downloadArguments(const QString &url, const QString &fileName, const QString &title,
                              const WebSessionSnapshot *session)
{
    QVariantMap arguments{{QStringLiteral("url"), url},
                          {QStringLiteral("filename"), fileName},
                          {QStringLiteral("title"), title}};
    const WebSessionCookieHeader cookies = session ? session->cookieHeaderFor(url) : WebSessionCookieHeader{};
    // The cookie keys are left out when they have no value, so the platform side sees a missing
    // key, not an empty string.
    if (!cookies.header.isEmpty())
        arguments.insert(QStringLiteral("cookieHeader"), cookies.header);
    if (!cookies.origin.isEmpty())
        arguments.insert(QStringLiteral("cookieOrigin"), cookies.origin);
    return arguments;
}

} // namespace folder_detail

FolderDetailPageState::FolderDetailPageState(QObject *parent)
    : QObject(parent), m_channel(nativeMethodChannel(kNativeActionsChannel))
{
}

FolderDetailPageState::~FolderDetailPageState()
{
    // Coroutines still waiting find their guard ended when they resume and leave without touching
    // the destroyed page.
    m_lifetime.end();
}

void FolderDetailPageState::setInputsVariant(const QVariant &inputs)
{
    // A value of another type is ignored and the former inputs stay.
    if (inputs.metaType() != QMetaType::fromType<FolderDetailPageInputs>())
        return;
    m_inputs = inputs.value<FolderDetailPageInputs>();
    // The QPointer turns null when the controller is destroyed, which the raw pointer in the
    // inputs does not; later code goes through m_session.
    m_session = m_inputs.controller;
    Q_EMIT changed();
}

QObject *FolderDetailPageState::sessionObject() const
{
    return m_session.data();
}

// QML calls this once the page's initial properties are set, so m_inputs is filled by now. One
// missing part is enough to load: files without a description still lead to a refresh.
void FolderDetailPageState::componentComplete()
{
    m_description = m_inputs.module.description.trimmed();
    m_files = folder_detail::normalizeFiles(m_inputs.module.contents);
    Q_EMIT changed();
    if (m_files.empty() || m_description.isEmpty())
        refresh();
}

// False once the page item has left its window. A coroutine must test its own guard before calling
// this, since the call itself needs a living page.
bool FolderDetailPageState::isShown() const
{
    return m_lifetime.alive() && m_pageItem && m_pageItem->window();
}

void FolderDetailPageState::toast(const QString &text, int durationMs) const
{
    if (!m_pageItem)
        return;
    // Removes the current notice first, so a result replaces the long "preparing" notice at once.
    ZuviNoticeMessenger::hideCurrentSnackBar(m_pageItem);
    ZuviNoticeMessenger::showSnackBar(m_pageItem, ZuviMessageRequest{ZuviMessageContent::text(text),
                                                                      std::chrono::milliseconds(durationMs)});
}

QString FolderDetailPageState::baseUrl() const
{
    return m_session ? m_session->moodleClient().baseUrl() : QString();
}

QString FolderDetailPageState::downloadUrl() const
{
    return folder_detail::downloadUrl(m_inputs.module, baseUrl());
}

QString FolderDetailPageState::descriptionUrl() const
{
    if (m_description.isEmpty())
        return QString();
    // The teacher's HTML runs beside the site's cookie session: it gets the
    // intro's policy, so it shows the site's images and runs nothing.
    return activity_detail::sandboxedHtmlPanelUrl(m_description, baseUrl());
}

// Plain text for when no panel URL could be made from the description. At most one of
// descriptionUrl and descriptionText is non-empty.
QString FolderDetailPageState::descriptionText() const
{
    return !m_description.isEmpty() && descriptionUrl().isEmpty() ? stripHtml(m_description) : QString();
}

// Rows keep the order of m_files, because openFile takes the row number as an index into it.
QVariantList FolderDetailPageState::files() const
{
    QVariantList list;
    for (const CourseModuleContent &file : m_files) {
        list << QVariantMap{{QStringLiteral("name"), file.fileName},
                            {QStringLiteral("meta"), folder_detail::fileMeta(file)},
                            {QStringLiteral("icon"), folder_detail::fileIcon(file)},
                            {QStringLiteral("openable"), !file.fileUrl.trimmed().isEmpty()}};
    }
    return list;
}

void FolderDetailPageState::refresh()
{
    startDetached(refreshTask(), lcApp, "refreshTask");
}

QCoro::Task<> FolderDetailPageState::refreshTask()
{
    // Taken before the first wait, as the page may be destroyed while the contents load.
    const Lifetime::Guard alive = m_lifetime.guard();
    m_loading = true;
    m_error.clear();
    Q_EMIT changed();
    QPointer<AppSessionController> session = m_session;
    try {
        // Thrown so that a missing session ends in the same message and log as a failed load.
        if (!session)
            throw std::runtime_error("no session");
        const std::vector<CourseContentSection> sections =
            co_await session->loadCourseContents(m_inputs.course.id);
        if (!alive || !isShown())
            co_return;
        // `folder` points into the local `sections`, so its parts are copied here. Without a
        // match, the description and files already on screen stay.
        if (const CourseModule *folder = folder_detail::resolveFolderModule(sections, m_inputs.module)) {
            m_description = folder->description.trimmed();
            m_files = folder_detail::normalizeFiles(folder->contents);
        } else {
            m_error = kFolderFailed;
        }
    } catch (...) {
        // Logged before the check below, so a failure is recorded even when the page is gone.
        logCurrentFailure(lcCourse, QStringLiteral("loading a course folder"));
        if (!alive || !isShown())
            co_return;
        m_error = kFolderFailed;
    }
    m_loading = false;
    Q_EMIT changed();
}

void FolderDetailPageState::openFile(int index)
{
    if (index < 0 || size_t(index) >= m_files.size())
        return;
    const QString url = folder_detail::previewUrl(m_files[size_t(index)].fileUrl, baseUrl());
    if (!url.isEmpty())
        startDetached(activity_detail::openInSiteViewer(m_pageItem, m_session.data(), m_files[size_t(index)].fileName, url),
                      lcApp, "openInSiteViewer");
}

// A second tap during a download does nothing: downloadTask sets m_downloading before its first
// wait.
void FolderDetailPageState::downloadFolder()
{
    if (downloadUrl().isEmpty() || m_downloading)
        return;
    startDetached(downloadTask(), lcApp, "downloadTask");
}

// Prepares the session's cookies, hands the ZIP address to the platform, and opens the same
// address in the site viewer when the platform call throws.
QCoro::Task<> FolderDetailPageState::downloadTask()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString url = downloadUrl();
    m_downloading = true;
    Q_EMIT changed();
    toast(QStringLiteral("正在准备文件夹压缩包，请稍候…"), 60000);
    const QString fileName = folder_detail::safeFileName(m_inputs.module.name) + QStringLiteral(".zip");

    WebSessionSnapshotPtr snapshot;
    try {
        QPointer<AppSessionController> session = m_session;
        if (session)
            snapshot = co_await session->prepareWebSession();
    } catch (...) {
        // A session that cannot be prepared does not stop the download; it goes on without
        // cookies.
        snapshot.reset();
    }
    if (!alive)
        co_return;
    const QVariantMap arguments =
        folder_detail::downloadArguments(url, fileName, m_inputs.module.name, snapshot.get());

    bool fallBack = false;
    // This copy keeps the channel alive during the call, even if the page is destroyed or
    // setChannel replaces it.
    const std::shared_ptr<NativeMethodChannel> channel = m_channel;
    try {
        const QVariant result = co_await channel->invokeMethod(QStringLiteral("downloadFile"), arguments);
        if (!alive || !isShown())
            co_return;
        // A non-blank string is taken as the finished file; another answer means only that the
        // download has begun.
        if (result.typeId() == QMetaType::QString && !result.toString().trimmed().isEmpty())
            toast(QStringLiteral("下载完成：") + downloadedFileDisplayName(result, fileName));
        else
            toast(QStringLiteral("已开始下载：") + fileName);
    } catch (...) {
        // A platform error or no platform side at all: the site's own page.
        logCurrentFailure(lcPlatform, QStringLiteral("handing a folder download to the platform"), QtInfoMsg);
        // C++ allows no co_await inside a catch block, so the flag carries the decision out to the
        // code below.
        fallBack = true;
    }
    if (fallBack && alive && isShown()) {
        toast(QStringLiteral("系统下载不可用，已切换到网页下载。"));
        co_await activity_detail::openInSiteViewer(m_pageItem, m_session.data(), QStringLiteral("下载文件夹"), url);
    }
    // After a fallback this runs only when the viewer's task has ended, so the page counts as
    // downloading until then.
    if (alive && isShown()) {
        m_downloading = false;
        Q_EMIT changed();
    }
}

} // namespace velmira

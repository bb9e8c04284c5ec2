/*
 * Turns a course's sections into a bounded list of files to download. buildPlan walks sections,
 * modules and contents in order, passes each URL through normalizedFileUrl and uses the result
 * both to reject unfit URLs and to spot repeats. defaultSelection then filters the plan by scope,
 * which goes by file extension alone, and boundedSafeSelection applies the count and size limits.
 * The functions keep no state between calls.
 */
#include "course_site/pages/course_download_plan.h"

#include "core/url_origin.h"
#include "services/native_file_names.h"

#include <QSet>
#include <QUrl>
#include <QUrlQuery>

namespace velmira::course_download {

namespace {

const QStringList kPresentations{"ppt", "pptx", "pptm", "key", "odp"};
// pdf also counts as a document here, so categoryLabel has to test for it before this list.
// Entries are lower case to match what fileExtension returns.
const QStringList kDocuments{"pdf", "doc", "docx", "odt", "rtf", "txt", "md", "xls", "xlsx", "csv"};
const QStringList kMedia{"mp3", "m4a", "wav", "aac", "mp4", "mov", "m4v", "webm"};
const QStringList kArchives{"zip", "rar", "7z", "tar", "gz", "dmg", "pkg", "exe"};

} // namespace

QString normalizedFileUrl(const QString &url, const QString &baseUrl)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty())
        return QString();
    QUrl parsed(trimmed, QUrl::StrictMode);
    const QUrl base(baseUrl.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || !base.isValid())
        return QString();
    // Only a URL with neither scheme nor host is read relative to the base; a full URL keeps its
    // own host and has to pass the origin test below.
    if (parsed.scheme().isEmpty() && parsed.authority().isEmpty())
        parsed = base.resolved(parsed);
    if (!parsed.userInfo().isEmpty())
        return QString();
    if (!urlsHaveSameOrigin(parsed.toString(QUrl::FullyEncoded), base.toString(QUrl::FullyEncoded)))
        return QString();
    QString path = parsed.path(QUrl::FullyEncoded);
    // /webservice/pluginfile.php/12/a.pdf becomes /pluginfile.php/12/a.pdf, so both spellings end
    // up as one identity. The minus 1 below leaves out the string's terminating zero.
    const qsizetype at = path.indexOf(u"/webservice/pluginfile.php");
    if (at >= 0)
        path.replace(at, qsizetype(sizeof("/webservice/pluginfile.php") - 1), QStringLiteral("/pluginfile.php"));
    if (!path.contains(u"/pluginfile.php"))
        return QString();

    // Items as they stand encoded, so the text rebuilt is the same for the
    // same file however the site spelled it.
    QList<QPair<QString, QString>> items;
    bool forced = false;
    for (const auto &item : QUrlQuery(parsed.query(QUrl::FullyEncoded)).queryItems(QUrl::FullyEncoded)) {
        if (item.first.toLower() == u"token")
            continue;
        if (item.first == u"forcedownload") {
            // The first forcedownload keeps its place with the value 1 and later ones are dropped:
            // token=a&forcedownload=0&x=2 becomes forcedownload=1&x=2, while x=2 alone becomes
            // x=2&forcedownload=1.
            if (!forced)
                items.append({item.first, QStringLiteral("1")});
            forced = true;
            continue;
        }
        items.append(item);
    }
    if (!forced)
        items.append({QStringLiteral("forcedownload"), QStringLiteral("1")});
    QStringList pairs;
    for (const auto &item : items)
        pairs << item.first + u'=' + item.second;
    QUrl rebuilt;
    rebuilt.setScheme(parsed.scheme());
    rebuilt.setAuthority(parsed.authority(QUrl::FullyEncoded), QUrl::StrictMode);
    rebuilt.setPath(path, QUrl::StrictMode);
    rebuilt.setQuery(pairs.join(u'&'), QUrl::StrictMode);
    return rebuilt.toString(QUrl::FullyEncoded);
}

Plan buildPlan(const std::vector<CourseContentSection> &sections, const QString &baseUrl)
{
    Plan plan;
    QSet<QString> seen;
    for (const CourseContentSection &section : sections) {
        for (const CourseModule &module : section.modules) {
            for (const CourseModuleContent &content : module.contents) {
                const QString url = normalizedFileUrl(content.fileUrl, baseUrl);
                if (url.isEmpty()) {
                    // A blank URL means there is no file and is not counted; only a non-blank one
                    // that was rejected raises ignored.
                    if (!content.fileUrl.trimmed().isEmpty())
                        ++plan.ignored;
                    continue;
                }
                if (seen.contains(url)) {
                    ++plan.duplicates;
                    continue;
                }
                // Recorded before the limit is checked, so a second mention of an omitted file
                // counts as a duplicate and omitted counts distinct files: 103 different URLs give
                // 100 files and omitted 3.
                seen.insert(url);
                if (int(plan.files.size()) >= kMaxFiles) {
                    ++plan.omitted;
                    continue;
                }
                // A negative size becomes 0, which the size limit treats as unknown.
                plan.files.push_back({url, safeAttachmentFileName(content.fileName), section.name, module.name,
                                      std::max<qint64>(content.fileSize, 0)});
            }
        }
    }
    return plan;
}

QString fileExtension(const QString &fileName)
{
    const QString name = fileName.trimmed().toLower();
    // archive.tar.gz gives gz, and .profile gives profile, since a leading dot counts too.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0 || dot == name.size() - 1)
        return QString();
    return name.mid(dot + 1);
}

bool matchesScope(const File &file, AssistantCourseFileScope scope)
{
    const QString ext = fileExtension(file.fileName);
    switch (scope) {
    case AssistantCourseFileScope::all:
        return true;
    case AssistantCourseFileScope::presentations:
        return kPresentations.contains(ext);
    case AssistantCourseFileScope::presentationsAndPdf:
        return kPresentations.contains(ext) || ext == u"pdf";
    case AssistantCourseFileScope::documents:
        return kDocuments.contains(ext);
    case AssistantCourseFileScope::media:
        return kMedia.contains(ext);
    case AssistantCourseFileScope::archives:
        return kArchives.contains(ext);
    }
    return false;
}

QString scopeLabel(AssistantCourseFileScope scope)
{
    switch (scope) {
    case AssistantCourseFileScope::all:
        return QStringLiteral("全部课程文件");
    case AssistantCourseFileScope::presentations:
        return QStringLiteral("演示文稿");
    case AssistantCourseFileScope::presentationsAndPdf:
        return QStringLiteral("演示文稿与 PDF 课件");
    case AssistantCourseFileScope::documents:
        return QStringLiteral("文档");
    case AssistantCourseFileScope::media:
        return QStringLiteral("音视频");
    case AssistantCourseFileScope::archives:
        return QStringLiteral("压缩包");
    }
    return QString();
}

QString categoryLabel(const QString &fileName)
{
    const QString ext = fileExtension(fileName);
    if (kPresentations.contains(ext))
        return QStringLiteral("演示文稿");
    if (ext == u"pdf")
        return QStringLiteral("PDF 课件/文档");
    if (kDocuments.contains(ext))
        return QStringLiteral("文档");
    if (kMedia.contains(ext))
        return QStringLiteral("音视频");
    if (kArchives.contains(ext))
        return QStringLiteral("压缩包/安装文件");
    return ext.isEmpty() ? QStringLiteral("其他文件") : ext.toUpper();
}

std::vector<File> boundedSafeSelection(const std::vector<File> &candidates)
{
    std::vector<File> taken;
    qint64 total = 0;
    for (const File &file : candidates) {
        if (int(taken.size()) >= kMaxFiles)
            break;
        // Skips rather than stops, so a later, smaller file can still fit: sizes of 300, 300 and
        // 100 MiB yield the first and third, 400 MiB in total. Reaching exactly 512 MiB is
        // allowed, and a file of size 0 passes whatever the total.
        if (file.knownSize > 0 && total + file.knownSize > kMaxKnownBytes)
            continue;
        taken.push_back(file);
        total += file.knownSize;
    }
    return taken;
}

std::vector<File> defaultSelection(const Plan &plan, AssistantCourseFileScope scope)
{
    std::vector<File> candidates;
    // Filtering comes first, so files outside the scope use up none of the count or size budget.
    for (const File &file : plan.files) {
        if (matchesScope(file, scope))
            candidates.push_back(file);
    }
    return boundedSafeSelection(candidates);
}

} // namespace velmira::course_download

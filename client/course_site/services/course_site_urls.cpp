/*
 * Builds the addresses under which a browser session opens course modules and their files.
 * resourceActionUrl() joins the steps: it makes the first non-blank file URL absolute, rewrites it
 * into browser form, and falls back to the module page.
 */
#include "course_site/services/course_site_urls.h"

#include <QUrl>
#include <QUrlQuery>

namespace velmira::course_site_urls {

QString moduleViewUrl(const CourseModule &module)
{
    const QString url = module.url.trimmed();
    if (!url.isEmpty())
        return url;
    return u"/mod/"_qs + module.moduleName + u"/view.php?id="_qs + QString::number(module.id);
}

QString absoluteFileUrl(const QString &fileUrl, const QString &baseUrl)
{
    if (fileUrl.startsWith(u"http://") || fileUrl.startsWith(u"https://"))
        return fileUrl;
    // baseUrl is expected without a trailing slash, since nothing removes a double one.
    if (fileUrl.startsWith(u'/'))
        return baseUrl + fileUrl;
    return baseUrl + u'/' + fileUrl;
}

QString browserFileUrl(const QString &absoluteUrl)
{
    QUrl url(absoluteUrl, QUrl::StrictMode);
    if (!url.isValid())
        return absoluteUrl;
    // Kept percent-encoded so that escaped characters in file names survive the rewrite.
    QString path = url.path(QUrl::FullyEncoded);
    const qsizetype at = path.indexOf(u"/webservice/pluginfile.php");
    if (at >= 0) {
        // sizeof also counts the terminating zero, so 27 - 1 = 26 characters are replaced.
        path.replace(at, qsizetype(sizeof("/webservice/pluginfile.php") - 1), u"/pluginfile.php"_qs);
        url.setPath(path, QUrl::StrictMode);
    }
    if (url.hasQuery()) {
        QUrlQuery query(url);
        query.removeAllQueryItems(u"token"_qs);
        url.setQuery(QString());
        url = QUrl(url.toString(QUrl::RemoveQuery | QUrl::FullyEncoded), QUrl::StrictMode);
        if (!query.isEmpty())
            url.setQuery(query);
    }
    return url.toString(QUrl::FullyEncoded);
}

QString resourceActionUrl(const CourseModule &module, const QString &baseUrl)
{
    for (const CourseModuleContent &content : module.contents) {
        const QString fileUrl = content.fileUrl.trimmed();
        if (fileUrl.isEmpty())
            continue;
        return browserFileUrl(absoluteFileUrl(fileUrl, baseUrl));
    }
    return moduleViewUrl(module);
}

} // namespace velmira::course_site_urls

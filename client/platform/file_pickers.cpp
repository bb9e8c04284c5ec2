#include "platform/file_pickers.h"

#include "core/async_outcome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QMetaObject>
#include <QPointer>
#include <QScopeGuard>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <stdexcept>

namespace velmira {

namespace {

FilePickers *g_override = nullptr;

// FileDialog's fileMode values.
constexpr int kOpenFile = 0;
constexpr int kOpenFiles = 1;
constexpr int kSaveFile = 2;

// Settles when the dialog is answered; FileDialog's signals are QML ones,
// so they are connected by name.
class FileDialogRelay : public QObject {
    Q_OBJECT
public:
    AsyncOutcome<bool> answer;
    QVariant urls;
public Q_SLOTS:
    void accept() { answer.setValue(true); }
    void acceptUrls(const QVariant &chosen)
    {
        urls = chosen;
        answer.setValue(true);
    }
    void reject() { answer.setValue(false); }
};

// Whether the window shows the toolkit's own file dialog, the stand-in for
// a platform without one.
bool showsToolkitFileDialog(QQuickWindow *window)
{
    QList<QQuickItem *> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeLast();
        if (item->isVisible() && item->parent() && item->parent()->inherits("QQuickFileDialogImpl"))
            return true;
        pending.append(item->childItems());
    }
    return false;
}

// The toolkit's dialog draws its folder bar on a plain white rectangle
// whatever the palette says, which in the dark theme left light folder names
// on white: the bar takes the palette's field colour like the other fields.
void giveFolderBarThePalette(QQuickWindow *window)
{
    const QObject *palette = window->property("palette").value<QObject *>();
    if (!palette)
        return;
    QList<QQuickItem *> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeLast();
        if (item->inherits("QQuickFolderBreadcrumbBar")) {
            if (QObject *background = item->property("background").value<QObject *>())
                background->setProperty("color", palette->property("base"));
            continue;
        }
        pending.append(item->childItems());
    }
}

// The folder the last dialog's choice was in, for the next dialog.
QString &lastFolder()
{
    static QString folder;
    return folder;
}

// Where a dialog opens: the folder of the last choice while it exists, else
// the documents folder, else home.
QString dialogStartFolder()
{
    const QString last = lastFolder();
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    return saveDialogStartFolder();
}

// A chosen URL as a local path. The toolkit's own dialog (the one used where
// the platform has none) joins its folder and the name the user typed into
// a URL without scheme, "folder/typed", also when the typed name is a path
// of its own: the typed part is resolved against the folder here, an
// absolute one taken as it is.
QString chosenLocalPath(const QUrl &url, const QUrl &folder)
{
    if (url.isLocalFile())
        return QDir::cleanPath(url.toLocalFile());
    if (!url.scheme().isEmpty())
        return {};
    QString path = url.path(QUrl::FullyDecoded);
    const QString base = folder.isLocalFile() ? QDir::cleanPath(folder.toLocalFile()) : QString();
    if (!base.isEmpty() && path.startsWith(base + u'/')) {
        const QString typed = path.mid(base.size() + 1);
        path = QDir::isAbsolutePath(typed) ? typed : QDir(base).filePath(typed);
    }
    return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QString();
}

// The object of `component` with those properties, a child of the context
// so that it goes with the page that asked (tests find it there).
QPointer<QObject> createChildOf(QQmlComponent &component, QQuickItem *context, const QVariantMap &properties)
{
    QPointer<QObject> object(component.createWithInitialProperties(properties));
    if (!object)
        throw std::runtime_error("the file dialog could not be created");
    object->setParent(context);
    return object;
}

// Remembers the folder of the first chosen path for the next dialog.
QStringList remembered(QStringList paths)
{
    if (!paths.isEmpty())
        lastFolder() = QFileInfo(paths.constFirst()).absolutePath();
    return paths;
}

// Shows the chooser of several files with the title, folder and name
// filters a FileDialog was given; the ticked files as local paths, nothing
// when it was cancelled.
QCoro::Task<QStringList> runFileChooser(QQuickItem *context, QVariantMap properties)
{
    QQmlEngine *engine = qmlEngine(context);
    QQmlComponent component(engine);
    component.setData("import Velmira.Pickers\nZuviFileChooser {}\n", QUrl());
    if (!component.isReady())
        throw std::runtime_error(component.errorString().toStdString());
    QStringList globs;
    static const QRegularExpression patterns(QStringLiteral("\\(([^)]*)\\)"));
    const QStringList filters = properties.value(QStringLiteral("nameFilters")).toStringList();
    if (!filters.isEmpty()) {
        const QRegularExpressionMatch match = patterns.match(filters.constFirst());
        if (match.hasMatch())
            globs = match.captured(1).split(u' ', Qt::SkipEmptyParts);
    }
    const QPointer<QObject> chooser = createChildOf(
        component, context,
        {{QStringLiteral("title"), properties.value(QStringLiteral("title"))},
         {QStringLiteral("folder"), properties.value(QStringLiteral("currentFolder"))},
         {QStringLiteral("globs"), globs},
         {QStringLiteral("parent"), QVariant::fromValue(context->window()->contentItem())}});
    const auto cleanup = qScopeGuard([chooser] {
        if (chooser)
            chooser->deleteLater();
    });
    FileDialogRelay relay;
    QObject::connect(chooser, SIGNAL(accepted(QVariant)), &relay, SLOT(acceptUrls(QVariant)));
    QObject::connect(chooser, SIGNAL(rejected()), &relay, SLOT(reject()));
    QObject::connect(chooser, &QObject::destroyed, &relay, &FileDialogRelay::reject);
    QMetaObject::invokeMethod(chooser, "open");
    const AsyncOutcome<bool> answer = relay.answer;
    if (!co_await answer)
        co_return {};
    QStringList paths;
    const QVariant chosen =
        relay.urls.canConvert<QJSValue>() ? relay.urls.value<QJSValue>().toVariant() : relay.urls;
    for (const QVariant &url : chosen.toList()) {
        const QString path = chosenLocalPath(QUrl(url.toString()), {});
        if (!path.isEmpty())
            paths << path;
    }
    co_return remembered(paths);
}

// Shows one FileDialog and gives the chosen URLs as local paths, or nothing
// when it was rejected.
QCoro::Task<QStringList> runFileDialog(QQuickItem *context, QVariantMap properties)
{
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    if (!engine || !context->window())
        throw std::runtime_error("no window to show the file dialog in");
    QQmlComponent component(engine);
    component.setData("import QtQuick.Dialogs\nFileDialog {}\n", QUrl());
    if (!component.isReady())
        throw std::runtime_error(component.errorString().toStdString());
    properties.insert(QStringLiteral("parentWindow"), QVariant::fromValue(context->window()));
    const QPointer<QObject> dialog = createChildOf(component, context, properties);
    const auto cleanup = qScopeGuard([dialog] {
        if (dialog)
            dialog->deleteLater();
    });
    FileDialogRelay relay;
    QObject::connect(dialog, SIGNAL(accepted()), &relay, SLOT(accept()));
    QObject::connect(dialog, SIGNAL(rejected()), &relay, SLOT(reject()));
    QObject::connect(dialog, &QObject::destroyed, &relay, &FileDialogRelay::reject);
    QMetaObject::invokeMethod(dialog, "open");
    // A dialog whose implementation did not load stays hidden and would
    // never answer.
    if (!dialog->property("visible").toBool())
        throw std::runtime_error("the file dialog could not be shown");
    giveFolderBarThePalette(context->window());
    // That stand-in picks one file at a time: several are picked in the
    // chooser instead.
    if (properties.value(QStringLiteral("fileMode")).toInt() == kOpenFiles &&
        showsToolkitFileDialog(context->window())) {
        QMetaObject::invokeMethod(dialog, "close");
        co_return co_await runFileChooser(context, properties);
    }
    const AsyncOutcome<bool> answer = relay.answer;
    if (!co_await answer || !dialog)
        co_return {};
    const QUrl folder = dialog->property("currentFolder").toUrl();
    QStringList paths;
    for (const QUrl &url : dialog->property("selectedFiles").value<QList<QUrl>>()) {
        const QString path = chosenLocalPath(url, folder);
        if (!path.isEmpty())
            paths << path;
    }
    if (paths.isEmpty()) {
        const QString single = chosenLocalPath(dialog->property("selectedFile").toUrl(), folder);
        if (!single.isEmpty())
            paths << single;
    }
    co_return remembered(paths);
}

} // namespace

FilePickers &FilePickers::current()
{
    static QuickDialogFilePickers quick;
    return g_override ? *g_override : quick;
}

void FilePickers::setCurrent(FilePickers *pickers)
{
    g_override = pickers;
}

QStringList FilePickers::imageExtensions()
{
    return {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("gif"),
            QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("heic")};
}

FilePickers::PickedContent FilePickers::readPicked(const QString &path, qint64 maxBytes)
{
    PickedContent picked;
    picked.path = path;
    picked.name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return picked;
    picked.size = file.size();
    if (picked.size > maxBytes)
        return picked;
    // Read one byte past the limit: a file that grew since it was measured
    // must not slip through whole.
    QByteArray bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maxBytes)
        return picked;
    picked.size = bytes.size();
    picked.bytes = std::move(bytes);
    return picked;
}

QCoro::Task<std::optional<QList<FilePickers::PickedContent>>> FilePickers::pickOpenFilesWithContents(
    QQuickItem *context, OpenRequest request, qint64 maxBytes)
{
    const QStringList paths = co_await pickOpenFiles(context, std::move(request));
    if (paths.isEmpty())
        co_return std::nullopt;
    QList<PickedContent> files;
    for (const QString &path : paths)
        files.append(readPicked(path, maxBytes));
    co_return files;
}

QStringList FilePickers::nameFilters(const QStringList &extensions)
{
    QStringList filters;
    if (extensions.size() > 1) {
        // One entry for all of them first, so the dialog opens showing every
        // allowed file rather than the first kind alone.
        QStringList patterns;
        for (const QString &extension : extensions)
            patterns << QStringLiteral("*.") + extension;
        filters << QStringLiteral("%1 (%2)").arg(extensions.join(u'/').toUpper(), patterns.join(u' '));
    }
    for (const QString &extension : extensions)
        filters << QStringLiteral("%1 (*.%2)").arg(extension.toUpper(), extension);
    return filters;
}

QString saveDialogStartFolder()
{
    // A dialog told to start in a folder that does not exist lists the
    // process's working folder instead, under the missing folder's name.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

QCoro::Task<std::optional<QString>> QuickDialogFilePickers::pickSaveFile(QQuickItem *context, SaveRequest request)
{
    const QString folder = dialogStartFolder();
    QVariantMap properties{
        {QStringLiteral("title"), request.title},
        {QStringLiteral("fileMode"), kSaveFile},
        {QStringLiteral("nameFilters"), nameFilters(request.extensions)},
        {QStringLiteral("currentFolder"), QUrl::fromLocalFile(folder)},
        {QStringLiteral("acceptLabel"), QStringLiteral("保存")},
        {QStringLiteral("rejectLabel"), QStringLiteral("取消")},
    };
    if (!request.extensions.isEmpty())
        properties.insert(QStringLiteral("defaultSuffix"), request.extensions.constFirst());
    if (!request.suggestedName.isEmpty())
        properties.insert(QStringLiteral("selectedFile"), QUrl::fromLocalFile(QDir(folder).filePath(request.suggestedName)));
    const QStringList paths = co_await runFileDialog(context, std::move(properties));
    if (paths.isEmpty())
        co_return std::nullopt;
    co_return paths.constFirst();
}

QCoro::Task<QStringList> QuickDialogFilePickers::pickOpenFiles(QQuickItem *context, OpenRequest request)
{
    QVariantMap properties{
        {QStringLiteral("title"), request.title},
        {QStringLiteral("fileMode"), request.multiple ? kOpenFiles : kOpenFile},
        {QStringLiteral("nameFilters"), nameFilters(request.extensions)},
        {QStringLiteral("currentFolder"), QUrl::fromLocalFile(dialogStartFolder())},
        {QStringLiteral("acceptLabel"), QStringLiteral("打开")},
        {QStringLiteral("rejectLabel"), QStringLiteral("取消")},
    };
    QStringList paths = co_await runFileDialog(context, std::move(properties));
    if (!request.multiple && paths.size() > 1)
        paths = paths.mid(0, 1);
    co_return paths;
}

} // namespace velmira

#include "file_pickers.moc"

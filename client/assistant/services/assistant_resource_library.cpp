/*
 * Keeps copies of files in one folder per owner, described by a `manifest.json` beside them.
 * Loading reads that index and drops entries whose file is absent or has another size, so callers
 * get items that match the disk. Importing tests the limits against the loaded list, copies the
 * file on a worker thread and then writes an index with the new item in front; removing deletes
 * the file and then writes the index without it. An item can also be turned into a small text
 * attachment that describes the file but holds none of its contents.
 */
#include "assistant/services/assistant_resource_library.h"

#include "core/clock.h"
#include "core/format_error.h"
#include "core/fs_path.h"
#include "core/json_writer.h"
#include "core/owner_key.h"
#include "platform/known_folders.h"
#include "services/native_file_names.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace velmira {

namespace {

const QString kManifest = QStringLiteral("manifest.json");
const QString kNoOwner = QStringLiteral("当前登录账号不可用。");
const QString kBadManifest = QStringLiteral("Pirra资源库索引格式无效。");
const QString kUnreadableManifest = QStringLiteral("Pirra资源库索引无法读取。");
const char16_t kBadItem[] = u"Pirra资源记录格式无效。";

// Marks a single bad record. loadNow catches FormatError and skips that record, whereas an
// AssistantResourceLibraryException ends the whole load, so the choice of type decides how far a
// fault spreads.
[[noreturn]] void failItem()
{
    throw FormatError(QString::fromUtf16(kBadItem));
}

QString requiredText(const JsonValue &object, QStringView key)
{
    const JsonValue &v = object.value(key);
    if (!v.isString() || v.toString().isEmpty())
        failItem();
    return v.toString();
}

// Unlike requiredText this accepts an empty string, because an item may be stored without a source
// title or summary.
QString anyText(const JsonValue &object, QStringView key)
{
    const JsonValue &v = object.value(key);
    if (!v.isString())
        failItem();
    return v.toString();
}

// Trimmed, each run of white space made one blank, cut to `limit`.
QString collapsed(const QString &text, qsizetype limit)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.trimmed().replace(blanks, QStringLiteral(" ")).left(limit);
}

// Returns -1 for a path that is absent or not a file, which keeps it distinct from an empty file's
// 0. importFile reports the two cases with different messages, and loadNow relies on -1 never
// equalling a recorded size, which is at least 1.
qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

// The default source for makeId when the constructor gets an empty function. `bounded(256)` yields
// 0 to 255, so each byte can take its full range.
QByteArray systemRandomBytes(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char(QRandomGenerator::system()->bounded(256));
    return bytes;
}

// Copies on a worker thread; a partial copy is removed.
QCoro::Task<> copyFile(QString source, QString target)
{
    // The job runs on another thread, so it captures its own copies of both paths.
    auto job = [source, target]() -> bool {
        if (QFile::copy(source, target))
            return true;
        QFile::remove(target);
        return false;
    };
    QFuture<bool> copied = QtConcurrent::run(std::move(job));
    if (!co_await copied)
        throw AssistantResourceLibraryException(QStringLiteral("无法把资源文件保存到Pirra资源库。"));
}

} // namespace

// The argument is ignored while there is a single kind. A second kind needs its own text both here
// and in parseAssistantResourceKind, or stored items would come back as the wrong kind.
QString assistantResourceKindWireValue(AssistantResourceKind)
{
    return QStringLiteral("course_archive");
}

AssistantResourceKind parseAssistantResourceKind(const JsonValue &value)
{
    if (value.isString() && value.toString() == QLatin1String("course_archive"))
        return AssistantResourceKind::courseArchive;
    throw FormatError(QStringLiteral("不支持的Pirra资源类型。"));
}

// Items.

AssistantResourceItem AssistantResourceItem::fromManifestJson(const JsonValue &json, const QString &folder)
{
    AssistantResourceItem item;
    item.id = requiredText(json, u"id");
    item.fileName = requiredText(json, u"file_name");
    item.storedName = requiredText(json, u"stored_name");
    item.mimeType = requiredText(json, u"mime_type");
    // Import refuses empty files, so a size below 1 cannot belong to a valid record.
    const std::optional<qint64> bytes = json.value(u"byte_count").toInteger();
    if (!bytes || *bytes < 1)
        failItem();
    item.byteCount = *bytes;
    const JsonValue &created = json.value(u"created_at");
    if (!created.isString())
        throw AssistantResourceLibraryException(kUnreadableManifest);
    const std::optional<Instant> createdAt = Instant::parseIso8601(created.toString());
    if (!createdAt)
        failItem();
    item.createdAt = *createdAt;
    item.kind = parseAssistantResourceKind(json.value(u"kind"));
    item.sourceTitle = anyText(json, u"source_title");
    item.summary = anyText(json, u"summary");
    item.path = folder + u'/' + item.storedName;
    return item;
}

// The keys must stay the same as those fromManifestJson reads; a renamed key makes records already
// on disk fail to load.
void AssistantResourceItem::writeManifestJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"id", id)
        .member(u"file_name", fileName)
        .member(u"stored_name", storedName)
        .member(u"mime_type", mimeType)
        .member(u"byte_count", byteCount)
        .member(u"created_at", createdAt)
        .member(u"kind", assistantResourceKindWireValue(kind))
        .member(u"source_title", sourceTitle)
        .member(u"summary", summary)
        .endObject();
}

QString AssistantResourceItem::toManifestJson() const
{
    JsonWriter writer;
    writeManifestJson(writer);
    return writer.toString();
}

QString AssistantResourceItem::referenceText() const
{
    QStringList lines = {QStringLiteral("这是用户从本机Pirra资源库主动添加的资源引用。"),
                         QStringLiteral("资源名称：") + fileName, QStringLiteral("来源：") + sourceTitle,
                         QStringLiteral("类型：") + assistantResourceKindWireValue(kind),
                         QStringLiteral("大小：") + QString::number(byteCount) + QStringLiteral(" 字节")};
    // The summary line is left out when the summary is blank.
    if (!summary.trimmed().isEmpty())
        lines << QStringLiteral("说明：") + summary.trimmed();
    lines << QStringLiteral("资源文件正文未上传；不要声称已经读取压缩包内部内容。");
    return lines.join(u'\n');
}

// The type is text/plain because the bytes are the description, not the file. The file's own size
// travels separately in `resourceByteCount`.
AssistantInputAttachment AssistantResourceItem::toReferenceAttachment() const
{
    AssistantInputAttachment attachment;
    attachment.name = fileName;
    attachment.mimeType = QStringLiteral("text/plain");
    attachment.bytes = referenceText().toUtf8();
    attachment.resourceId = id;
    attachment.resourceByteCount = byteCount;
    return attachment;
}

QString courseArchiveSummary(qint64 fileCount, qint64 byteCount, const QStringList &fileNames)
{
    QStringList pieces = {QStringLiteral("设备端生成的课程 ZIP，包含 ") + QString::number(fileCount)
                          + QStringLiteral(" 个文件，共 ") + QString::number(byteCount) + QStringLiteral(" 字节。")};
    QStringList named;
    for (const QString &name : fileNames) {
        if (!name.trimmed().isEmpty())
            named << name.trimmed();
    }
    // At most 24 names are listed, and the next step gives the remainder as a number: with 30
    // names, none blank, 24 are joined and 6 are reported as not listed.
    if (!named.isEmpty())
        pieces << QStringLiteral("文件：") + named.mid(0, 24).join(QStringLiteral("、"));
    if (fileNames.size() > 24)
        pieces << QStringLiteral("另有 ") + QString::number(fileNames.size() - 24)
                + QStringLiteral(" 个文件未在摘要中列出。");
    return pieces.join(u' ');
}

// Store.

FileSystemAssistantResourceLibraryStore::FileSystemAssistantResourceLibraryStore(const KnownFolders &folders,
                                                                                 const Clock &clock,
                                                                                 RandomBytes randomBytes)
    : m_folders(&folders), m_clock(&clock),
      m_randomBytes(randomBytes ? std::move(randomBytes) : RandomBytes(systemRandomBytes))
{
}

// A blank owner is refused, so resources never land in a folder that belongs to no account. The
// folder name is cut from the owner's hash; changing how it is derived would leave existing
// libraries unlisted.
QString FileSystemAssistantResourceLibraryStore::folderFor(const QString &owner) const
{
    if (owner.trimmed().isEmpty())
        throw AssistantResourceLibraryException(kNoOwner);
    return m_folders->documents() + QStringLiteral("/Pirra Resources/") + ownerKeyHash(owner).left(32);
}

QList<AssistantResourceItem> FileSystemAssistantResourceLibraryStore::loadNow(const QString &owner) const
{
    const QString folder = folderFor(owner);
    QFile file(folder + u'/' + kManifest);
    QList<AssistantResourceItem> items;
    // No manifest means nothing has been stored yet, which is an empty library and not an error.
    if (!file.exists())
        return items;
    if (!file.open(QIODevice::ReadOnly))
        throw AssistantResourceLibraryException(kUnreadableManifest);
    const std::optional<JsonValue> json = JsonValue::parse(file.readAll());
    if (!json)
        throw AssistantResourceLibraryException(kUnreadableManifest);
    // A missing or non-integer version gives an empty optional, which also differs from 1 and is
    // refused.
    const std::optional<qint64> version = json->value(u"version").toInteger();
    if (!json->isObject() || version != 1 || !json->value(u"resources").isArray())
        throw AssistantResourceLibraryException(kBadManifest);
    const QList<JsonValue> &elements = json->value(u"resources").elements();
    // The cap counts entries examined, not entries kept: if 10 of the first 100 are skipped, 90
    // items result even when more entries follow.
    for (qsizetype i = 0; i < elements.size() && i < kMaxItems; ++i) {
        const JsonValue &element = elements.at(i);
        if (!element.isObject())
            continue;
        // The stored name is joined to the folder to form a path, so it must be one plain file
        // name that safeAttachmentFileName leaves unchanged.
        const JsonValue &stored = element.value(u"stored_name");
        const QString storedName = stored.toString();
        if (!stored.isString() || storedName.isEmpty() || safeAttachmentFileName(storedName) != storedName
            || storedName.contains(u'/') || storedName.contains(u'\\'))
            continue;
        AssistantResourceItem item;
        try {
            item = AssistantResourceItem::fromManifestJson(element, folder);
        } catch (const FormatError &) {
            continue;
        }
        // Catches files deleted or altered in size since import; an absent file gives -1 and never
        // matches.
        if (fileSize(item.path) != item.byteCount)
            continue;
        items.append(item);
    }
    // Newest first. The sort is stable, so items with equal times keep their manifest order, in
    // which importFile puts the latest one in front.
    std::stable_sort(items.begin(), items.end(), [](const AssistantResourceItem &a, const AssistantResourceItem &b) {
        return a.createdAt > b.createdAt;
    });
    return items;
}

QCoro::Task<QList<AssistantResourceItem>> FileSystemAssistantResourceLibraryStore::load(QString owner) const
{
    co_return loadNow(owner);
}

QString FileSystemAssistantResourceLibraryStore::makeId(const QString &owner, const QString &safeFileName) const
{
    // Sixteen random bytes make ids differ even when the same owner imports the same name in the
    // same microsecond.
    const QByteArray random =
        m_randomBytes(16).toBase64(QByteArray::Base64UrlEncoding | QByteArray::KeepTrailingEquals);
    // The zero characters keep neighbouring parts from running together; without them "ab" + "c"
    // and "a" + "bc" would hash alike.
    const QString joined = owner.trimmed().toLower() + QChar(0) + safeFileName + QChar(0)
        + QString::number(m_clock->now().micros()) + QChar(0) + QString::fromLatin1(random);
    // The hash has 64 hex digits, of which the first 24 (96 bits) are kept. Hex digits are also
    // harmless at the start of a stored file name.
    return QString::fromLatin1(QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex())
        .left(24);
}

void FileSystemAssistantResourceLibraryStore::writeManifest(const QString &folder,
                                                            const QList<AssistantResourceItem> &items)
{
    const QString failure = QStringLiteral("无法更新Pirra资源库索引。");
    if (!QDir().mkpath(folder))
        throw AssistantResourceLibraryException(failure);
    JsonWriter writer;
    writer.beginObject().member(u"version", 1).key(u"resources").beginArray();
    for (qsizetype i = 0; i < items.size() && i < kMaxItems; ++i)
        items.at(i).writeManifestJson(writer);
    writer.endArray().endObject();

    const QString target = folder + u'/' + kManifest;
    // The new index is written beside the old one, so the rename stays within one folder and a
    // failed write leaves the old manifest as it was.
    const QString temporary = target + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw AssistantResourceLibraryException(failure);
    const QByteArray bytes = writer.toUtf8();
    // A short write or failed flush must stop the rename, or a truncated index would replace a
    // good one.
    bool written = file.write(bytes) == bytes.size() && file.flush();
#ifndef Q_OS_WIN
    written = written && ::fsync(file.handle()) == 0;
#endif
    // Closed before the rename because Windows may refuse to rename a file that is still open.
    file.close();
    std::error_code error;
    // This rename replaces an existing target, which QFile::rename would refuse to do.
    if (written)
        std::filesystem::rename(toFsPath(temporary), toFsPath(target), error);
    if (!written || error) {
        QFile::remove(temporary);
        throw AssistantResourceLibraryException(failure);
    }
}

QCoro::Task<AssistantResourceItem> FileSystemAssistantResourceLibraryStore::importFile(
    QString owner, QString fileName, AssistantResourceKind kind, QString mimeType, QString sourcePath,
    QString sourceTitle, QString summary) const
{
    const qint64 size = fileSize(sourcePath);
    if (size < 0)
        throw AssistantResourceLibraryException(QStringLiteral("要保存的资源文件不存在。"));
    if (size < 1 || size > kMaxFileBytes)
        throw AssistantResourceLibraryException(QStringLiteral("资源文件大小超出允许范围。"));
    const QList<AssistantResourceItem> existing = loadNow(owner);
    if (existing.size() >= kMaxItems)
        throw AssistantResourceLibraryException(
            QStringLiteral("Pirra资源库已达到 100 项，请先删除不再需要的资源。"));
    // The new file counts towards the total, and reaching the limit exactly is allowed: four files
    // of 536870912 bytes make 2147483648 and pass, while one more byte is refused.
    qint64 total = size;
    for (const AssistantResourceItem &item : existing)
        total += item.byteCount;
    if (total > kMaxTotalBytes)
        throw AssistantResourceLibraryException(QStringLiteral("Pirra资源库已达到 2 GB，请先删除不再需要的资源。"));

    const QString folder = folderFor(owner);
    if (!QDir().mkpath(folder))
        throw AssistantResourceLibraryException(QStringLiteral("无法把资源文件保存到Pirra资源库。"));
    AssistantResourceItem item;
    item.fileName = safeAttachmentFileName(fileName);
    item.id = makeId(owner, item.fileName);
    item.storedName = item.id + u'_' + item.fileName;
    item.path = folder + u'/' + item.storedName;
    // The copy comes before the manifest, so the index never names a file that has yet to be
    // stored.
    co_await copyFile(sourcePath, item.path);

    item.mimeType = mimeType.trimmed().toLower();
    if (item.mimeType.isEmpty())
        item.mimeType = QStringLiteral("application/octet-stream");
    item.byteCount = size;
    item.createdAt = m_clock->now();
    item.kind = kind;
    // Line breaks and long gaps become single blanks, and the limits count UTF-16 units, not
    // bytes.
    item.sourceTitle = collapsed(sourceTitle, 240);
    item.summary = collapsed(summary, 2000);
    // Without an index entry the copy would be unreachable, so it is deleted before the error is
    // passed on.
    try {
        writeManifest(folder, QList<AssistantResourceItem>{item} + existing);
    } catch (...) {
        QFile::remove(item.path);
        throw;
    }
    co_return item;
}

QCoro::Task<> FileSystemAssistantResourceLibraryStore::remove(QString owner, AssistantResourceItem item) const
{
    const QString folder = folderFor(owner);
    QList<AssistantResourceItem> items = loadNow(owner);
    const auto found = std::find_if(items.cbegin(), items.cend(),
                                    [&item](const AssistantResourceItem &i) { return i.id == item.id; });
    // An id that is not listed ends the call without an error or a write, so removing the same
    // item twice is harmless.
    if (found == items.cend())
        co_return;
    items.removeAt(found - items.cbegin());
    // The stored name is checked like a manifest entry's before anything is
    // deleted by it, so a crafted item cannot reach outside the folder.
    if (!item.storedName.isEmpty() && safeAttachmentFileName(item.storedName) == item.storedName
        && !item.storedName.contains(u'/') && !item.storedName.contains(u'\\'))
        QFile::remove(folder + u'/' + item.storedName);
    // Written after the file is deleted. If this write fails, the old entry remains, but loadNow
    // skips it because its file is gone.
    writeManifest(folder, items);
}

} // namespace velmira

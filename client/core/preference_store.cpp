/*
 * Keeps typed preferences in memory and stores them as one JSON document, with long texts in side
 * files. A change builds a complete new map, passes it to persist(), and becomes visible to
 * readers and watchers only once that accepts it. For the file store, persist() hands the map to a
 * writing thread that starts with the first change; the two sides share their state under the
 * writer's mutex. Loading happens once, in the constructor, and its result decides whether later
 * writes go ahead, first move a malformed document aside, or are refused. The destructor drains
 * the last write before it ends the thread.
 */
#include "core/preference_store.h"

#include "core/json_writer.h"
#include "core/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmira {

namespace {

// Written to each document and required on reading. A document with another number decodes as
// malformed and is moved aside at the first write, so raising this without a reader for the old
// format empties existing stores.
constexpr int kFormatVersion = 1;

// Integers are written as decimal text: a JSON number would lose precision
// beyond 2^53 in readers that hold numbers as doubles.
const QString kTypeBool = QStringLiteral("bool");
const QString kTypeInt = QStringLiteral("int");
const QString kTypeDouble = QStringLiteral("double");
const QString kTypeString = QStringLiteral("string");
const QString kTypeStringList = QStringLiteral("stringList");
// Such an entry carries "file" in place of "value" and is resolved in decode(); decodeEntry() does
// not know the type.
const QString kTypeStringFile = QStringLiteral("stringFile");

// Side files are named by the key's digest and a random suffix, so a new
// version never replaces the one the document on disk still names.
QString newSideFileName(const QString &key)
{
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    // The random number is written in hex without padding, so it takes 1 to 16 digits;
    // isSideFileName() has to accept just that shape.
    return QString::fromLatin1(digest) + u'-'
        + QString::number(QRandomGenerator::global()->generate64(), 16) + QStringLiteral(".txt");
}

bool isSideFileName(const QString &name)
{
    // The name comes from the document and is joined to the side folder's path, so only the shape
    // made by newSideFileName() is accepted: 64 hex digits of SHA-256, a dash and the suffix, with
    // no path separator.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}-[0-9a-f]{1,16}\\.txt$"));
    return pattern.match(name).hasMatch();
}

// QSaveFile writes to a temporary file and renames it on commit(), so a text cut short by an error
// never appears under the final name.
bool writeSideFile(const QString &path, const QString &value)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = value.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The type tag and the JSON kind must both fit, or the entry is refused: type "int" with the text
// "42" gives 42, while type "int" with the bare number 42 gives nothing. decode() skips a refused
// entry and keeps the others.
std::optional<PreferenceStore::Value> decodeEntry(const QJsonValue &entry)
{
    if (!entry.isObject())
        return std::nullopt;
    const QJsonObject object = entry.toObject();
    const QString type = object.value(QStringLiteral("type")).toString();
    const QJsonValue value = object.value(QStringLiteral("value"));
    if (type == kTypeBool && value.isBool())
        return PreferenceStore::Value(value.toBool());
    if (type == kTypeInt && value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        // Text that is no number, or one beyond 64 bits such as "9223372036854775808", is refused
        // rather than read as 0.
        if (ok)
            return PreferenceStore::Value(number);
        return std::nullopt;
    }
    if (type == kTypeDouble && value.isDouble())
        return PreferenceStore::Value(value.toDouble());
    if (type == kTypeString && value.isString())
        return PreferenceStore::Value(value.toString());
    if (type == kTypeStringList && value.isArray()) {
        QStringList list;
        for (const QJsonValue &item : value.toArray()) {
            // One element that is not a string drops the whole list, so a caller never sees a
            // shortened one.
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return PreferenceStore::Value(list);
    }
    return std::nullopt;
}

} // namespace

bool PreferenceStore::setDouble(const QString &key, double value)
{
    // JSON has no form for these values. The check comes before put(), so neither the store nor a
    // watcher notices the attempt.
    if (!std::isfinite(value))
        throw std::invalid_argument("PreferenceStore: NaN or infinity cannot be stored");
    return put(key, Value(value));
}

// Works on a copy, so a refused write leaves m_values as it was. The swap precedes announce()
// because a watcher that reads the key must find the new value. Setting an equal value again still
// persists and announces.
bool PreferenceStore::put(const QString &key, Value value)
{
    QMap<QString, Value> next = m_values;
    next.insert(key, std::move(value));
    if (!persist(next))
        return false;
    m_values.swap(next);
    announce(key);
    return true;
}

bool PreferenceStore::remove(const QString &key)
{
    // Removing an absent key succeeds without a write and without telling the watchers.
    if (!m_values.contains(key))
        return true;
    QMap<QString, Value> next = m_values;
    next.remove(key);
    if (!persist(next))
        return false;
    m_values.swap(next);
    announce(key);
    return true;
}

// The returned handle is the only lasting owner of the watcher; the store keeps a weak pointer, so
// dropping the handle ends the watch. The prefix is compared as plain text: "mail" also matches
// "mailbox", and an empty prefix matches every key.
PreferenceStore::KeyWatch PreferenceStore::watchKeys(QString prefix, std::function<void(const QString &)> changed)
{
    auto watcher = std::make_shared<const Watcher>(Watcher{std::move(prefix), std::move(changed)});
    // Ended watches are swept out here, when a new one is added, which keeps the list from growing
    // with each window opened and closed.
    std::erase_if(m_watchers, [](const std::weak_ptr<const Watcher> &w) { return w.expired(); });
    m_watchers.push_back(watcher);
    return watcher;
}

void PreferenceStore::announce(const QString &key)
{
    if (m_watchers.empty())
        return;
    // A watcher may end its own watch, or start another, while it is told.
    std::vector<std::shared_ptr<const Watcher>> live;
    // The matching watchers are collected before the first call, since a callback that starts a
    // watch changes m_watchers. The strong pointers also mean that a watcher released by an
    // earlier callback in this round is still called once.
    for (const std::weak_ptr<const Watcher> &w : m_watchers) {
        if (std::shared_ptr<const Watcher> watcher = w.lock(); watcher && key.startsWith(watcher->prefix))
            live.push_back(std::move(watcher));
    }
    for (const std::shared_ptr<const Watcher> &watcher : live)
        watcher->changed(key);
}

// The writing thread and what it shares with the store, under `mutex`. The
// store hands over whole states; a state handed over while the thread is
// busy replaces any other still waiting, so only the newest one is written.
struct JsonFilePreferenceStore::Writer {
    explicit Writer(QString path, DiskState initial) : filePath(std::move(path)), disk(std::move(initial)) {}

    // Each round takes the waiting state, writes it without the mutex and then publishes the
    // outcome. If states 2 and 3 arrive while 1 is being written, the next round takes 3 with
    // generation 3, and 2 is never written by itself.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return pending || stopping; });
            // What was handed over before the end is written all the same.
            if (!pending)
                return;
            bool stored = false;
            quint64 generation = 0;
            DiskState state;
            {
                const QMap<QString, Value> values = std::move(*pending);
                // A moved-from optional still counts as holding a value; without the reset the
                // next wait would return at once with an emptied map.
                pending.reset();
                generation = accepted;
                // The write changes this copy, because loadProblem() and setAsidePath() may read
                // `disk` while the mutex is free.
                state = disk;
                // Copied under the lock and called outside it, so a hook that blocks does not keep
                // persist() from accepting changes.
                const auto hook = beforeWrite;
                lock.unlock();
                if (hook)
                    hook(values);
                QString problem;
                // On a thread of its own: an exception leaving it would end
                // the program, so running out of memory fails this write alone.
                try {
                    stored = JsonFilePreferenceStore::write(filePath, values, state, &problem);
                } catch (const std::bad_alloc &) {
                    stored = false;
                    problem = QStringLiteral("no memory left to write them");
                }
                if (!stored)
                    qCWarning(lcStorage, "Preferences %s were not written: %s", qUtf8Printable(filePath),
                              qUtf8Printable(problem));
            }
            lock.lock();
            // Taken over after a failed write as well: the malformed document may already have
            // been moved aside, and the next attempt must not try to move it again.
            disk = std::move(state);
            finished = generation;
            // A newer state still waiting holds every change of this one.
            failed = !stored && !pending;
            settled.notify_all();
        }
    }

    const QString filePath;
    std::mutex mutex;
    std::condition_variable wake;    // for the thread: a state to write, or the end
    std::condition_variable settled; // for the store: a write ended
    // Empty when nothing waits; a state leaves it when its write begins, not when it ends.
    std::optional<QMap<QString, Value>> pending;
    quint64 accepted = 0; // the newest state handed over
    quint64 finished = 0; // the newest state whose write ended
    // The outcome of the last write that ended. It stays true until a later write succeeds or ends
    // with a newer state already waiting.
    bool failed = false;
    bool stopping = false;
    // Read and replaced only under the mutex once the thread runs.
    DiskState disk;
    std::function<void(const QMap<QString, Value> &)> beforeWrite;
    std::thread thread; // started with the first write
};

// The path is copied, not moved, into the other constructor: load() reads it in the same argument
// list, whose order of evaluation is unspecified.
JsonFilePreferenceStore::JsonFilePreferenceStore(QString filePath)
    : JsonFilePreferenceStore(filePath, load(filePath))
{
}

// The writer is built from m_filePath, which therefore has to stay declared before m_writer. The
// problem text is copied, as the body still logs it.
JsonFilePreferenceStore::JsonFilePreferenceStore(QString filePath, Loaded loaded)
    : PreferenceStore(std::move(loaded.values)), m_filePath(std::move(filePath)),
      m_readFailed(loaded.state == LoadState::ReadFailed),
      m_writer(std::make_unique<Writer>(
          m_filePath, DiskState{std::move(loaded.sideFiles), loaded.state == LoadState::Malformed, QString(),
                                loaded.problem}))
{
    if (!loaded.problem.isEmpty())
        qCWarning(lcStorage, "Preferences %s were not read: %s", qUtf8Printable(m_filePath), qUtf8Printable(loaded.problem));
}

JsonFilePreferenceStore::~JsonFilePreferenceStore()
{
    // Flushing first leaves the thread idle, so the end signal finds nothing more to write.
    if (!flush())
        qCWarning(lcStorage, "Preferences %s end without their newest changes", qUtf8Printable(m_filePath));
    {
        // The flag is set under the mutex so that it cannot fall between the thread's check and
        // its sleep, where the wake-up would be lost.
        const std::lock_guard lock(m_writer->mutex);
        m_writer->stopping = true;
    }
    m_writer->wake.notify_all();
    // The thread exists only if a change was ever handed over. It must be joined before m_writer
    // goes, since it uses the writer's members and destroying a running std::thread ends the
    // program.
    if (m_writer->thread.joinable())
        m_writer->thread.join();
}

QString JsonFilePreferenceStore::loadProblem() const
{
    const std::lock_guard lock(m_writer->mutex);
    return m_writer->disk.loadProblem;
}

QString JsonFilePreferenceStore::setAsidePath() const
{
    const std::lock_guard lock(m_writer->mutex);
    return m_writer->disk.setAsidePath;
}

bool JsonFilePreferenceStore::flush()
{
    std::unique_lock lock(m_writer->mutex);
    // Before the first change both counters are 0, so this returns at once.
    m_writer->settled.wait(lock, [this] { return m_writer->finished == m_writer->accepted; });
    return !m_writer->failed;
}

bool JsonFilePreferenceStore::writeFailed() const
{
    // Does not wait: while a write is running, the answer is still that of the write before it.
    const std::lock_guard lock(m_writer->mutex);
    return m_writer->failed;
}

void JsonFilePreferenceStore::setBeforeWriteForTests(std::function<void(const QMap<QString, Value> &)> hook)
{
    const std::lock_guard lock(m_writer->mutex);
    m_writer->beforeWrite = std::move(hook);
}

JsonFilePreferenceStore::Loaded JsonFilePreferenceStore::load(const QString &filePath)
{
    QFile file(filePath);
    const QFileInfo info(filePath);
    // exists() follows links, so a link to a missing target looks absent. It is not taken for an
    // empty store: it goes on to open(), whose failure blocks later writes.
    if (!info.exists() && !info.isSymLink())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return {{}, LoadState::ReadFailed, file.errorString(), {}};
    const QByteArray text = file.readAll();
    // readAll() returns what it got even after an error, so the error must be checked, or half a
    // document would pass for a malformed one and be moved aside.
    if (file.error() != QFileDevice::NoError)
        return {{}, LoadState::ReadFailed, file.errorString(), {}};
    SideFiles sideFiles;
    // The side files found here seed the writer's state, so the first write does not store
    // unchanged long texts again.
    std::optional<QMap<QString, Value>> values = decode(text, filePath + QStringLiteral(".values"), &sideFiles);
    if (!values)
        return {{}, LoadState::Malformed, QStringLiteral("not a preferences document"), {}};
    return {std::move(*values), LoadState::Read, QString(), std::move(sideFiles)};
}

// Returns the new path, or an empty string when the rename fails or all 1000 names are taken. A
// second document set aside within the same second gets the ending "-2".
QString JsonFilePreferenceStore::moveMalformedAside(const QString &filePath)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = filePath + QStringLiteral(".unreadable-") + stamp;
    for (int n = 1; n <= 1000; ++n) {
        const QString candidate = n == 1 ? base : base + u'-' + QString::number(n);
        const QFileInfo taken(candidate);
        // The link test catches a dangling link, which exists() reports as absent.
        if (taken.exists() || taken.isSymLink())
            continue;
        // QFile::rename never replaces an existing file.
        if (!QFile::rename(filePath, candidate))
            return QString();
        qCWarning(lcStorage, "Unreadable preferences were moved to %s", qUtf8Printable(candidate));
        return candidate;
    }
    return QString();
}

QByteArray JsonFilePreferenceStore::encode(const QMap<QString, Value> &values)
{
    return encode(values, {});
}

// A key listed in `sideFiles` is written as a file name instead of its text, so the caller must
// have those files on disk before it commits the result. QMap keeps its keys sorted, so equal maps
// give their entries in the same order.
QByteArray JsonFilePreferenceStore::encode(const QMap<QString, Value> &values, const SideFiles &sideFiles)
{
    JsonWriter out;
    out.beginObject();
    out.member(u"version", kFormatVersion);
    out.key(u"values").beginObject();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        out.key(it.key()).beginObject();
        if (const auto side = sideFiles.constFind(it.key()); side != sideFiles.cend()) {
            out.member(u"type", kTypeStringFile).member(u"file", side->fileName).endObject();
            continue;
        }
        // The last branch takes whatever the others leave, now only QStringList. A type added to
        // Value needs its own branch here and its counterpart in decodeEntry().
        std::visit(
            [&out](const auto &value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, bool>)
                    out.member(u"type", kTypeBool).member(u"value", value);
                else if constexpr (std::is_same_v<T, qint64>)
                    out.member(u"type", kTypeInt).member(u"value", QString::number(value));
                else if constexpr (std::is_same_v<T, double>)
                    out.member(u"type", kTypeDouble).memberDouble(u"value", value);
                else if constexpr (std::is_same_v<T, QString>)
                    out.member(u"type", kTypeString).member(u"value", value);
                else
                    out.member(u"type", kTypeStringList).member(u"value", value);
            },
            *it);
        out.endObject();
    }
    out.endObject();
    out.endObject();
    return out.toUtf8();
}

std::optional<QMap<QString, PreferenceStore::Value>> JsonFilePreferenceStore::decode(const QByteArray &text)
{
    // Without a side folder, entries kept in files are skipped like unknown ones.
    return decode(text, QString(), nullptr);
}

std::optional<QMap<QString, PreferenceStore::Value>>
JsonFilePreferenceStore::decode(const QByteArray &text, const QString &sideFolder, SideFiles *sideFiles)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    // toInt() gives 0 for a missing or non-numeric version, which never equals the format's
    // number.
    if (root.value(QStringLiteral("version")).toInt() != kFormatVersion
        || !root.value(QStringLiteral("values")).isObject())
        return std::nullopt;
    const QJsonObject entries = root.value(QStringLiteral("values")).toObject();
    QMap<QString, Value> values;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // An entry that is not an object turns into an empty one here, has no type, and is then
        // refused by decodeEntry().
        const QJsonObject entry = it.value().toObject();
        if (entry.value(QStringLiteral("type")).toString() == kTypeStringFile) {
            // A side file that is gone or unreadable leaves its key absent.
            const QString name = entry.value(QStringLiteral("file")).toString();
            if (!sideFiles || !isSideFileName(name))
                continue;
            QFile file(sideFolder + u'/' + name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString value = QString::fromUtf8(file.readAll());
            if (file.error() != QFileDevice::NoError)
                continue;
            values.insert(it.key(), value);
            // Keeps the text with its file name, so that write() can tell whether the text has
            // changed and reuse the file.
            sideFiles->insert(it.key(), {value, name});
            continue;
        }
        if (std::optional<Value> value = decodeEntry(it.value()))
            values.insert(it.key(), std::move(*value));
    }
    return values;
}

bool JsonFilePreferenceStore::moveStore(const QString &from, const QString &to, QString *problem)
{
    const auto fail = [problem](QString why) {
        if (problem)
            *problem = std::move(why);
        return false;
    };
    // When both places hold a document, `to` wins and `from` stays untouched. With nothing at
    // `from` there is nothing to move, which counts as success.
    if (QFileInfo::exists(to) || !QFileInfo::exists(from))
        return true;
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1 cannot be read: %2").arg(from, source.errorString()));
    const QByteArray document = source.readAll();
    if (source.error() != QFileDevice::NoError)
        return fail(QStringLiteral("%1 cannot be read: %2").arg(from, source.errorString()));
    source.close();
    if (!QDir().mkpath(QFileInfo(to).absolutePath()))
        return fail(QStringLiteral("the folder of %1 cannot be made").arg(to));

    // The side files first, copied; the document they belong to commits the move.
    const QString fromSide = from + QStringLiteral(".values");
    const QString toSide = to + QStringLiteral(".values");
    // Gives an empty list when there is no side folder; otherwise every file in it is copied,
    // whether the document names it or not.
    const QStringList sideNames = QDir(fromSide).entryList(QDir::Files | QDir::Hidden);
    if (!sideNames.isEmpty() && !QDir().mkpath(toSide))
        return fail(QStringLiteral("the folder %1 cannot be made").arg(toSide));
    for (const QString &name : sideNames) {
        const QString target = toSide + u'/' + name;
        // QFile::copy does not overwrite, so a copy left by an interrupted move has to go first.
        QFile::remove(target);
        if (!QFile::copy(fromSide + u'/' + name, target))
            return fail(QStringLiteral("%1 cannot be copied to %2").arg(fromSide + u'/' + name, target));
    }
    QSaveFile file(to);
    if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size()) {
        file.cancelWriting();
        return fail(QStringLiteral("%1 cannot be written: %2").arg(to, file.errorString()));
    }
    if (!file.commit())
        return fail(QStringLiteral("%1 cannot be written: %2").arg(to, file.errorString()));

    // From here `to` is complete, so a removal that fails does not turn the move into a failure.
    // rmdir() takes the folder only if it is empty.
    for (const QString &name : sideNames)
        QFile::remove(fromSide + u'/' + name);
    QDir().rmdir(fromSide);
    QFile::remove(from);
    return true;
}

bool JsonFilePreferenceStore::persist(const QMap<QString, Value> &values)
{
    // The file exists but could not be read, so each change is refused before it reaches the
    // writer and the values in memory stay as they were.
    if (m_readFailed)
        return false;
    Writer &writer = *m_writer;
    std::unique_lock lock(writer.mutex);
    // Started while the mutex is held: run() blocks on it until the state below is in place.
    if (!writer.thread.joinable())
        writer.thread = std::thread([&writer] { writer.run(); });
    // After a failed write the caller learns whether this one fares better.
    const bool waitForOutcome = writer.failed;
    // Replaces a state that still waits. Nothing is lost, because each state is the complete map,
    // including accepted changes whose own write failed.
    writer.pending = values;
    const quint64 generation = ++writer.accepted;
    writer.wake.notify_one();
    if (!waitForOutcome)
        return true;
    // Suppose state 7 failed and this is state 8: the wait ends once `finished` reaches 8, and
    // `failed` then tells how that write went. On false, put() and remove() keep their old map.
    writer.settled.wait(lock, [&writer, generation] { return writer.finished >= generation; });
    return !writer.failed;
}

// Runs on the writing thread without the mutex and touches only its arguments. `state` is changed
// step by step, so after a failure it still says what has been done on disk.
bool JsonFilePreferenceStore::write(const QString &filePath, const QMap<QString, Value> &values, DiskState &state,
                                    QString *problem)
{
    const auto fail = [problem](QString why) {
        *problem = std::move(why);
        return false;
    };
    if (state.malformed) {
        const QString aside = moveMalformedAside(filePath);
        if (aside.isEmpty())
            return fail(QStringLiteral("the unreadable document could not be moved aside"));
        // Noted at once, not at the end: if a later step fails, the old document has already gone
        // from `filePath`.
        state.malformed = false;
        state.setAsidePath = aside;
    }
    if (!QDir().mkpath(QFileInfo(filePath).absolutePath()))
        return fail(QStringLiteral("its folder cannot be made"));

    // Long texts first, each to a new file and only when it changed; the
    // document then names them. Until the document is committed the old
    // files stay, so a failure leaves the stored state as it was.
    const QString sideFolder = filePath + QStringLiteral(".values");
    SideFiles next;
    QStringList created;
    // Removes only files made in this call; those named by the document on disk are not in the
    // list.
    const auto discardCreated = [&sideFolder, &created] {
        for (const QString &name : std::as_const(created))
            QFile::remove(sideFolder + u'/' + name);
    };
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString *text = std::get_if<QString>(&*it);
        // The size counts UTF-16 units: 65535 stay in the document, 65536 go to a side file.
        if (!text || text->size() < kSideFileThreshold)
            continue;
        const auto known = state.sideFiles.constFind(it.key());
        if (known != state.sideFiles.cend() && known->value == *text) {
            next.insert(it.key(), *known);
            continue;
        }
        const QString name = newSideFileName(it.key());
        if (!QDir().mkpath(sideFolder) || !writeSideFile(sideFolder + u'/' + name, *text)) {
            discardCreated();
            return fail(QStringLiteral("the side file %1 cannot be written").arg(name));
        }
        created << name;
        next.insert(it.key(), {*text, name});
    }

    QSaveFile file(filePath);
    const QByteArray text = encode(values, next);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        file.cancelWriting();
        discardCreated();
        return fail(file.errorString());
    }
    if (!file.commit()) {
        discardCreated();
        return fail(file.errorString());
    }
    // Only after the commit does the document on disk stop naming the old files. One is dropped
    // when its key is gone, its text fell below the threshold or its text changed: with text A in
    // file a replaced by B, b is written, the document naming b is committed, and then a is
    // removed.
    for (auto it = state.sideFiles.cbegin(); it != state.sideFiles.cend(); ++it) {
        const auto kept = next.constFind(it.key());
        if (kept == next.cend() || kept->fileName != it->fileName)
            QFile::remove(sideFolder + u'/' + it->fileName);
    }
    state.sideFiles = std::move(next);
    // A good document is now in place, so the complaint about the loaded one no longer holds.
    state.loadProblem.clear();
    return true;
}

} // namespace velmira

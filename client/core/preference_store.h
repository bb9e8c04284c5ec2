#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace velmira {

// The client's key-value preferences. Each value keeps its type: a value
// stored as one type reads as absent through the getter of any other type
// (an int is not a double, a string "true" is not a bool). Every write returns
// true once the change is accepted: readers see it at once, and a store that
// writes in the background stores it soon after. On false the store is
// unchanged. Used on the user-interface thread only.
class PreferenceStore {
public:
    using Value = std::variant<bool, qint64, double, QString, QStringList>;

    virtual ~PreferenceStore() = default;

    std::optional<bool> getBool(const QString &key) const { return get<bool>(key); }
    std::optional<qint64> getInt(const QString &key) const { return get<qint64>(key); }
    std::optional<double> getDouble(const QString &key) const { return get<double>(key); }
    std::optional<QString> getString(const QString &key) const { return get<QString>(key); }
    std::optional<QStringList> getStringList(const QString &key) const { return get<QStringList>(key); }
    bool contains(const QString &key) const { return m_values.contains(key); }
    QStringList keys() const { return m_values.keys(); }

    bool setBool(const QString &key, bool value) { return put(key, Value(value)); }
    bool setInt(const QString &key, qint64 value) { return put(key, Value(value)); }
    // NaN and infinities cannot be stored: std::invalid_argument.
    bool setDouble(const QString &key, double value);
    bool setString(const QString &key, const QString &value) { return put(key, Value(value)); }
    bool setStringList(const QString &key, const QStringList &value) { return put(key, Value(value)); }
    // True when the key is gone afterwards, also when it was never there.
    bool remove(const QString &key);

    // Calls `changed` with the key after every accepted write or removal of
    // a key that starts with `prefix`, for as long as the returned handle
    // lives. Everything that shares the store (the windows of one process)
    // learns of a change at once, whoever made it. `changed` runs inside the
    // write: it should only note or schedule work, not write again.
    using KeyWatch = std::shared_ptr<const void>;
    [[nodiscard]] KeyWatch watchKeys(QString prefix, std::function<void(const QString &key)> changed);

protected:
    PreferenceStore() = default;
    explicit PreferenceStore(QMap<QString, Value> initial) : m_values(std::move(initial)) {}

    // Makes `values` the stored state; false when it could not be stored.
    virtual bool persist(const QMap<QString, Value> &values) = 0;

private:
    template <typename T>
    std::optional<T> get(const QString &key) const
    {
        const auto it = m_values.constFind(key);
        if (it == m_values.cend())
            return std::nullopt;
        if (const T *value = std::get_if<T>(&*it))
            return *value;
        return std::nullopt;
    }
    bool put(const QString &key, Value value);
    void announce(const QString &key);

    struct Watcher {
        QString prefix;
        std::function<void(const QString &)> changed;
    };
    QMap<QString, Value> m_values;
    std::vector<std::weak_ptr<const Watcher>> m_watchers;
};

// The production store: one JSON file, replaced atomically on every write.
// The writes run on a thread of the store's own, one after another and in
// order, so that a write never holds up the screen: the values in memory are
// the truth, and while one write runs, any later changes collapse into one
// write of the newest state. flush() and the destructor wait for what is
// still to be written. A write that fails is logged and makes writeFailed()
// true; the next change then waits for its own write and returns false,
// leaving the store unchanged, when that fails too, so that callers still
// learn of a disk that refuses their changes.
// A text of 64 Ki characters or more lives in a file of its own in the
// sibling folder "<file>.values", named in the document, and is written only
// when it changed: the assistant's history runs to tens of MB, and rewriting
// it with every small preference would be wasted work. A side file is always
// written before the document that names it and removed only once no
// document on disk names it. A missing file is an empty store. A file that
// is not a store document reads as empty (loadProblem() says why) and is
// moved aside to a timestamped sibling, never over an earlier one, before
// the first write replaces it, so what it held can still be recovered. A
// file that exists but cannot be read reads as empty and fails every write:
// replacing it would lose whatever it holds for a passing I/O fault.
class JsonFilePreferenceStore final : public PreferenceStore {
public:
    explicit JsonFilePreferenceStore(QString filePath);
    // Waits until every accepted change is written.
    ~JsonFilePreferenceStore() override;
    JsonFilePreferenceStore(const JsonFilePreferenceStore &) = delete;
    JsonFilePreferenceStore &operator=(const JsonFilePreferenceStore &) = delete;

    const QString &filePath() const { return m_filePath; }
    QString loadProblem() const;
    // Where the unreadable document was moved; empty while none was.
    QString setAsidePath() const;

    // Waits until every change accepted so far is written; true when the
    // newest state is on disk.
    bool flush();
    // True when the newest state is not on disk because its write failed.
    bool writeFailed() const;
    // Runs on the writing thread before each write, with the state about to
    // be written; tests hold writes back with it to stand for a slow disk.
    void setBeforeWriteForTests(std::function<void(const QMap<QString, Value> &)> hook);

    // The file's text for `values`; exposed for tests of the format.
    static QByteArray encode(const QMap<QString, Value> &values);
    // Entries that are malformed or of an unknown type are skipped; a document
    // that is not a store at all gives std::nullopt.
    static std::optional<QMap<QString, Value>> decode(const QByteArray &text);

    // Moves the store at `from` (its document and its side folder) to `to`
    // when `to` holds none yet. The document at `to` is written last: until
    // then `from` is whole, so an interrupted move is made again from the
    // start. Answers whether `to` now holds the store (or `from` held none);
    // `problem` says why not.
    static bool moveStore(const QString &from, const QString &to, QString *problem = nullptr);

    // Texts at least this long are kept in files of their own.
    static constexpr qsizetype kSideFileThreshold = 64 * 1024;
    QString sideFolder() const { return m_filePath + QStringLiteral(".values"); }

protected:
    bool persist(const QMap<QString, Value> &values) override;

private:
    // A text kept in a file of its own: the text as last written and the
    // file's name in the side folder.
    struct SideFile {
        QString value;
        QString fileName;
    };
    using SideFiles = QMap<QString, SideFile>;
    static QByteArray encode(const QMap<QString, Value> &values, const SideFiles &sideFiles);
    static std::optional<QMap<QString, Value>> decode(const QByteArray &text, const QString &sideFolder,
                                                      SideFiles *sideFiles);

    enum class LoadState { Read, Missing, Malformed, ReadFailed };
    struct Loaded {
        QMap<QString, Value> values;
        LoadState state = LoadState::Missing;
        QString problem;
        SideFiles sideFiles;
    };
    // What is on disk as far as the writes are concerned; the writing thread
    // works on a copy and hands it back.
    struct DiskState {
        SideFiles sideFiles;
        bool malformed = false;
        QString setAsidePath;
        QString loadProblem;
    };
    struct Writer;
    JsonFilePreferenceStore(QString filePath, Loaded loaded);
    static Loaded load(const QString &filePath);
    static bool write(const QString &filePath, const QMap<QString, Value> &values, DiskState &state,
                      QString *problem);
    static QString moveMalformedAside(const QString &filePath);

    QString m_filePath;
    bool m_readFailed;
    std::unique_ptr<Writer> m_writer;
};

// A store that lives in memory, for tests; writes can be made to fail.
class InMemoryPreferenceStore final : public PreferenceStore {
public:
    InMemoryPreferenceStore() = default;

    void setFailWrites(bool fail) { m_failWrites = fail; }
    int writeCount() const { return m_writeCount; }

protected:
    bool persist(const QMap<QString, Value> &) override
    {
        if (m_failWrites)
            return false;
        ++m_writeCount;
        return true;
    }

private:
    bool m_failWrites = false;
    int m_writeCount = 0;
};

} // namespace velmira

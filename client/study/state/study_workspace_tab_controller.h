#pragma once

#include "assistant/models/assistant_conversation.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velmira {

// The open documents of one study window in tab order, no two with the same
// key, and the active one. Owned by the window; the workspace only reads and
// changes it.
class StudyWorkspaceTabController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the study window.")
    Q_PROPERTY(QStringList keys READ keys NOTIFY changed)
    Q_PROPERTY(QStringList titles READ titles NOTIFY changed)
    Q_PROPERTY(QString activeKey READ activeKeyText NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)

public:
    explicit StudyWorkspaceTabController(QList<AssistantStudyDocument> documents = {}, QObject *parent = nullptr);

    QList<AssistantStudyDocument> documents() const { return m_documents; }
    std::optional<QString> activeKey() const { return m_activeKey; }
    // The document whose key is active, else the first one.
    std::optional<AssistantStudyDocument> activeDocument() const;
    std::optional<AssistantStudyDocument> document(const QString &key) const;

    QStringList keys() const;
    QStringList titles() const;
    QString activeKeyText() const { return m_activeKey.value_or(QString()); }
    int count() const { return int(m_documents.size()); }

    Q_INVOKABLE bool contains(const QString &key) const;
    void add(const AssistantStudyDocument &document);
    Q_INVOKABLE void remove(const QString &key);
    Q_INVOKABLE void moveBefore(const QString &key, const QString &targetKey);
    Q_INVOKABLE void activate(const QString &key);

Q_SIGNALS:
    void changed();

private:
    qsizetype indexOf(const QString &key) const;

    QList<AssistantStudyDocument> m_documents;
    std::optional<QString> m_activeKey;
};

} // namespace velmira

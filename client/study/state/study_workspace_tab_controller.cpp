/*
 * Keeps the ordered list of open documents and the key of the active one. Documents are identified
 * by key, and a key occurs at most once in the list. The active key is empty exactly when the list
 * is, which the constructor, add() and remove() maintain together. changed() is emitted after a
 * real change, while calls that alter nothing stay silent.
 */
#include "study/state/study_workspace_tab_controller.h"

namespace velmira {

StudyWorkspaceTabController::StudyWorkspaceTabController(QList<AssistantStudyDocument> documents, QObject *parent)
    : QObject(parent)
{
    for (const AssistantStudyDocument &document : documents) {
        // For a repeated key the first document wins.
        if (indexOf(document.key) < 0)
            m_documents.append(document);
    }
    if (!m_documents.isEmpty())
        m_activeKey = m_documents.first().key;
}

qsizetype StudyWorkspaceTabController::indexOf(const QString &key) const
{
    for (qsizetype i = 0; i < m_documents.size(); ++i) {
        if (m_documents.at(i).key == key)
            return i;
    }
    return -1;
}

std::optional<AssistantStudyDocument> StudyWorkspaceTabController::document(const QString &key) const
{
    const qsizetype index = indexOf(key);
    if (index < 0)
        return std::nullopt;
    return m_documents.at(index);
}

std::optional<AssistantStudyDocument> StudyWorkspaceTabController::activeDocument() const
{
    if (m_activeKey) {
        if (auto active = document(*m_activeKey))
            return active;
    }
    if (m_documents.isEmpty())
        return std::nullopt;
    return m_documents.first();
}

QStringList StudyWorkspaceTabController::keys() const
{
    QStringList keys;
    for (const AssistantStudyDocument &document : m_documents)
        keys.append(document.key);
    return keys;
}

QStringList StudyWorkspaceTabController::titles() const
{
    QStringList titles;
    for (const AssistantStudyDocument &document : m_documents)
        titles.append(document.title);
    return titles;
}

bool StudyWorkspaceTabController::contains(const QString &key) const
{
    return indexOf(key) >= 0;
}

void StudyWorkspaceTabController::add(const AssistantStudyDocument &document)
{
    const bool wasOpen = contains(document.key);
    if (!wasOpen)
        m_documents.append(document);
    // A document already open keeps its stored entry and its place; adding it again only makes it
    // active.
    if (wasOpen && m_activeKey == document.key)
        return;
    m_activeKey = document.key;
    Q_EMIT changed();
}

void StudyWorkspaceTabController::remove(const QString &key)
{
    const qsizetype index = indexOf(key);
    if (index < 0)
        return;
    m_documents.removeAt(index);
    if (m_activeKey == key) {
        if (m_documents.isEmpty())
            m_activeKey.reset();
        else
            m_activeKey = m_documents.at(std::min(index, m_documents.size() - 1)).key;
    }
    Q_EMIT changed();
}

void StudyWorkspaceTabController::moveBefore(const QString &key, const QString &targetKey)
{
    // Without this test the target would be gone after takeAt() and indexOf() would return -1 as
    // the insert position.
    if (key == targetKey)
        return;
    const qsizetype from = indexOf(key);
    if (from < 0 || indexOf(targetKey) < 0)
        return;
    const AssistantStudyDocument moved = m_documents.takeAt(from);
    // The target is looked up again because the removal may have shifted it. Moving A before C in
    // A, B, C leaves B, C with C at 1, and the result is B, A, C.
    m_documents.insert(indexOf(targetKey), moved);
    Q_EMIT changed();
}

void StudyWorkspaceTabController::activate(const QString &key)
{
    // An unknown key is ignored, so the active key keeps naming an open document.
    if (!contains(key) || m_activeKey == key)
        return;
    m_activeKey = key;
    Q_EMIT changed();
}

} // namespace velmira

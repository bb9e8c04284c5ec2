#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// The text and caret an edit leaves once it is held to a length limit.
struct LimitedEdit {
    QString text;
    int cursor = 0;
    bool changed = false;
};

// Holds an edit (`before` became `after`, caret at `cursorAfter`) to
// `maximumLength` UTF-16 code units. The inserted run is cut, not the text
// after the caret, so typing or pasting in the middle keeps what follows;
// a cut never leaves half of a surrogate pair. When even the untouched part
// is over the limit (a text set from code), the text keeps its first units.
LimitedEdit limitEditedText(const QString &before, const QString &after, int cursorAfter, int maximumLength);

// Qt 6.4's TextArea has no maximum length. Attach one of these to a text
// field (TextEdit, TextArea, TextInput): every change that takes the text
// over `maximumLength` has its inserted run cut back, keeping the caret
// right after what was kept. Text still being composed by an input method is
// left alone until it is committed.
class TextLengthLimiter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(int maximumLength READ maximumLength WRITE setMaximumLength NOTIFY maximumLengthChanged)

public:
    explicit TextLengthLimiter(QObject *parent = nullptr);

    QQuickItem *target() const { return m_target.data(); }
    void setTarget(QQuickItem *target);
    int maximumLength() const { return m_maximumLength; }
    void setMaximumLength(int maximumLength);

Q_SIGNALS:
    void targetChanged();
    void maximumLengthChanged();

private Q_SLOTS:
    void enforce();

private:
    QPointer<QQuickItem> m_target;
    QMetaObject::Connection m_connection;
    QString m_lastText;
    int m_maximumLength = -1;
    bool m_enforcing = false;
};

} // namespace velmira

#pragma once

#include "mail/pages/mail_screens.h"

namespace velmira {

// The compose screen's item.
class ComposeMailController : public QObject, public ComposeMailHost, private MailScreenHostBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the screen that opens the compose screen.")
    Q_PROPERTY(velmira::ComposeMailPageState *state READ state CONSTANT)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY pageItemChanged)
    Q_PROPERTY(QQmlComponent *exitDialogComponent MEMBER m_exitDialog NOTIFY pageItemChanged)
    Q_PROPERTY(velmira::MailAvatarPortraits *portraits READ portraits CONSTANT)

public:
    explicit ComposeMailController(ComposeMailInputs inputs, QObject *parent = nullptr);
    ~ComposeMailController() override;

    ComposeMailPageState *state() const { return m_state.get(); }
    MailAvatarPortraits *portraits() const { return m_portraits ? m_portraits.data() : m_ownPortraits; }

    void toast(const QString &text, const QString &kind) override { toastFrom(m_pageItem, text, kind); }
    QCoro::Task<std::optional<ComposeExitChoice>> askExit() override;
    QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> pickFiles(bool imagesOnly) override;
    void pop() override;

    // Pushes a compose screen for `inputs` on the navigator of `context`;
    // completes when it has closed.
    // `portraits` is borrowed from the opener; without one the screen has its own.
    static QCoro::Task<> push(QQuickItem *context, ComposeMailInputs inputs, const QString &routeName = {},
                              MailAvatarPortraits *portraits = nullptr);

Q_SIGNALS:
    void pageItemChanged();

protected:
    void dialogModelChanged() override {}

private:
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_exitDialog;
    QPointer<MailAvatarPortraits> m_portraits;
    MailAvatarPortraits *m_ownPortraits = nullptr;
    std::unique_ptr<ComposeMailPageState> m_state;
};

} // namespace velmira

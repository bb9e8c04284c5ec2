#pragma once

#include "mail/pages/mail_screens.h"

#include <QQuickWindow>

namespace velmira {

// The detail screen's item: owns the state made by whoever opened it.
class MailDetailController : public QObject, public MailDetailHost, private MailScreenHostBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the screen that opens a mail.")
    Q_PROPERTY(velmira::MailDetailPageState *state READ state CONSTANT)
    Q_PROPERTY(QQuickItem *pageItem READ pageItem WRITE setPageItem NOTIFY pageItemChanged)
    Q_PROPERTY(QQmlComponent *dialogComponent MEMBER m_dialogComponent NOTIFY pageItemChanged)
    Q_PROPERTY(QString baseUrl READ baseUrl CONSTANT)
    Q_PROPERTY(QVariantMap dialog READ dialogModel NOTIFY dialogChanged)
    Q_PROPERTY(velmira::MailAvatarPortraits *portraits READ portraits CONSTANT)

public:
    // `inputs` without its host-bound parts; `openForwardCompose` shows the
    // compose screen for a forward.
    MailDetailController(MailDetailInputs inputs, std::function<void(QString, QString)> openForwardCompose,
                         QObject *assistantOpener, QObject *parent = nullptr);
    ~MailDetailController() override;

    // Pushes a detail screen named "MailDetailPage" on the navigator of
    // `context` (the mail tab, or the assistant's hand-off with an initial
    // detail and attachment); a forward opens the compose screen on the same
    // navigator. Null when the page could not be made.
    // `portraits` is borrowed from the opener; without one the screen has its own.
    static NavigatorRoute *push(QQuickItem *context, MailDetailInputs inputs, QObject *assistantOpener = nullptr,
                                MailAvatarPortraits *portraits = nullptr);

    MailDetailPageState *state() const { return m_state.get(); }
    MailAvatarPortraits *portraits() const { return m_portraits ? m_portraits.data() : m_ownPortraits; }
    QQuickItem *pageItem() const { return m_pageItem; }
    void setPageItem(QQuickItem *item);
    // The web-mail origin the HTML view resolves relative links against.
    static QString baseUrl();

    void toast(const QString &text) override { toastFrom(m_pageItem, text); }
    QCoro::Task<bool> confirm(MailConfirmation question) override
    {
        return confirmFrom(m_pageItem, m_dialogComponent, std::move(question));
    }
    bool isCurrent() const override;
    void pop() override;
    void afterFrame(std::function<void()> callback) override;
    QCoro::Task<QString> attachmentCacheDirectory() override;
    QCoro::Task<> openFile(QString path, QString mimeType) override;
    QCoro::Task<> openFolder(QString path) override;
    void openForward(QString subject, QString body) override { m_openForward(subject, body); }
    void copyToClipboard(const QString &text) override;
    bool openAssistant() override;

Q_SIGNALS:
    void pageItemChanged();
    void dialogChanged();

protected:
    void dialogModelChanged() override { Q_EMIT dialogChanged(); }

private:
    std::function<void(QString, QString)> m_openForward;
    QPointer<MailAvatarPortraits> m_portraits;
    MailAvatarPortraits *m_ownPortraits = nullptr;
    QPointer<QObject> m_assistantOpener;
    QPointer<QQuickItem> m_pageItem;
    // The page's window, kept past the page item: what the window's scene
    // graph drew for a very long body is given back once the page is gone.
    QPointer<QQuickWindow> m_window;
    QPointer<QQmlComponent> m_dialogComponent;
    std::unique_ptr<MailDetailPageState> m_state;
    QList<std::function<void()>> m_pendingFrames;
};

} // namespace velmira

#pragma once

#include "core/preference_store.h"
#include "state/app_session_controller.h"
#include "support/fake_clock.h"
#include "support/fake_course_site.h"
#include "support/fake_gateway.h"
#include "support/fake_local_notifications.h"
#include "support/fake_mail_service.h"
#include "support/fake_secure_store.h"
#include "support/fake_web.h"
#include "support/fake_zuvi_mis_client.h"

#include <QString>

#include <memory>

namespace velmira::test {

// The peers a main-window session talks to, and main-window sessions over
// them: the course site with two accounts, the maker's gateway, secure
// storage and preferences in memory. Times of the session's retries and
// cookies run on `clock`.
struct ShellSessionPeers {
    static const QString kSite;
    static const QString kGateway;
    static const QString kUser;
    static const QString kPassword;
    static const QString kOtherUser;
    static const QString kOtherPassword;

    ShellSessionPeers();
    ~ShellSessionPeers();
    ShellSessionPeers(const ShellSessionPeers &) = delete;
    ShellSessionPeers &operator=(const ShellSessionPeers &) = delete;

    std::unique_ptr<AppSessionController> makeSession();
    // Puts a saved account into secure storage, as an earlier login did.
    void saveAccount(const QString &username, const QString &password);

    FakeWeb web;
    FakeCourseSite site;
    FakeGateway gateway;
    FakeClock clock;
    InMemoryPreferenceStore preferences;
    std::shared_ptr<FakeSecureStore> secure;
    // Where the saved account is kept instead of `secure`, when set (the
    // test session's real keyring).
    std::shared_ptr<SecureStore> accountStore;
    std::shared_ptr<FakeZuviMisClient> mis;
    std::shared_ptr<FakeLocalNotifications> notifications;
    // The mailbox every mail screen of the window reads while the peers
    // live: no test reaches a mail server outside the machine.
    std::shared_ptr<FakeMailService> mail;
};

} // namespace velmira::test

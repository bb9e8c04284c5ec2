#pragma once

#include <QString>

#include <memory>

namespace velmira {

// The result of a course-site token login. The session controller holds one
// shared instance and compares it by identity: a new login, even as the same
// user, is a new session.
struct AuthSession {
    // The web-service token, trimmed, never empty.
    QString token;
    // The user's full name on the site; the login name when the site has none.
    QString displayName;
    // 0 when the site reports none.
    qint64 userId = 0;
};

using AuthSessionPtr = std::shared_ptr<const AuthSession>;

} // namespace velmira

#pragma once

#include <QString>

namespace velmira {

// A new installation id for the maker's gateway: 32 bytes from the system's
// secure random generator as base64url without "=" padding (43 characters).
// Every service that enrols with the gateway makes its ids here.
QString createInstallationId();

} // namespace velmira

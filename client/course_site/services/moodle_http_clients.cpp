#include "course_site/services/moodle_client_core.h"
#include "services/network_retry.h"

namespace velmira::moodle {

std::unique_ptr<HttpTransport> makeDefaultRestTransport()
{
    return createAppHttpClient();
}

std::unique_ptr<HttpTransport> makeDefaultWebTransport(std::chrono::milliseconds connectTimeout)
{
    // The site serves its login form and pages to what looks like a desktop
    // browser.
    return createAppDartHttpClient([connectTimeout](HttpTransport::Options &options) {
        options.defaults.connect = connectTimeout;
        options.idleConnectionTimeout = std::chrono::seconds(15);
        options.defaultHeaders.append(
            {QByteArrayLiteral("user-agent"),
             QByteArrayLiteral("Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/537.36 (KHTML, like Gecko) "
                               "Chrome/123.0.0.0 Safari/537.36")});
    });
}

} // namespace velmira::moodle

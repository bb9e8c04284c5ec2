// The library that holds the mail engine's code calling libetpan, GMime and
// OpenSSL, and links them; the program loads it the first time mail is used
// (see mail/services/mail_libraries.h) and never links it. GMime is called in
// mail/services/mail_mime_gmime.cpp, libetpan and OpenSSL in
// mail/services/mail_protocol_etpan.cpp.
#include "mail/services/mail_libraries.h"

namespace velmira::mail {

// Defined in the two files above, which only this library compiles.
const MimeCodec &gmimeCodec();
MailProtocol &etpanMailProtocol();

} // namespace velmira::mail

extern "C" Q_DECL_EXPORT const velmira::mail::MimeCodec *velmira_mail_mime()
{
    return &velmira::mail::gmimeCodec();
}

extern "C" Q_DECL_EXPORT velmira::mail::MailProtocol *velmira_mail_protocol()
{
    return &velmira::mail::etpanMailProtocol();
}

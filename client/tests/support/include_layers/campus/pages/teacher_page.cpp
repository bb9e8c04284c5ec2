// The campus sits above the mail, not above the home tab.
#include "mail/pages/compose_mail_page.h"
#include "home/pages/home_page.h"

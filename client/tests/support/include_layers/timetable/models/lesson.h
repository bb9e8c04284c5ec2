// Inside a feature, a record never includes a page.
#include "timetable/pages/schedule_page.h"

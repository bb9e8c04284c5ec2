// A feature reaches another through its contracts only.
#include "campus/models/campus_directory.h"
#include "campus/pages/official_teacher_detail_page.h"

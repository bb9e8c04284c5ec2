// The assembly may include any feature's headers.
#include "study/pages/study_workspace_page.h"

// A client tree for the include_layers_refusals test. A shared folder may
// reach a feature through a contract only.
#include "timetable/services/zuvi_mis_client.h"
#include "user/state/student_avatar_controller.h"

# The student's avatar: its options, the per-owner store and the controller
# the user page owns.
velmira_module(student_avatar
  SOURCES
    models/student_avatar.h models/student_avatar.cpp
    services/student_avatar_store.h services/student_avatar_store.cpp
    state/student_avatar_controller.h state/student_avatar_controller.cpp
  LIBS Qt6::Core Qt6::Qml QCoro6::Core velmira_core velmira_json_value)

velmira_test(tst_student_avatar SOURCES tests/tst_student_avatar.cpp
  LIBS velmira_student_avatar velmira_test_support)

# The teacher reviews of the campus directory: their records and the review
# client of the maker's gateway, which shares the device enrolment of the
# usage sync.
velmira_module(teacher_review_models
  SOURCES campus/models/teacher_review_models.h campus/models/teacher_review_models.cpp
  LIBS Qt6::Core velmira_core velmira_json_value)

velmira_module(teacher_reviews
  SOURCES campus/services/teacher_review_service.h campus/services/teacher_review_service.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_json_value velmira_config velmira_services_base
    velmira_usage_sync velmira_teacher_review_models)

# Suspension ends are shown in local time: a zone of its own keeps the
# expected texts honest.
velmira_test(tst_teacher_review_service SOURCES tests/tst_teacher_review_service.cpp
  LIBS velmira_teacher_reviews velmira_fake_gateway ENV TZ=Asia/Tokyo)

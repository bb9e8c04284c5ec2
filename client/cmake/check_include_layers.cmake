# Fails when a folder of the client includes a header of a folder above it,
# or reaches into a feature's internals.
# The shared folders in layer order, lowest first; a folder may include its
# own headers and those of any layer below it, never one above:
#   core → config → models, platform → theme, services → state
#   → pages, widgets → (the assistant's orchestration) → app
# Every feature (mail, assistant, radar, course_site, timetable, campus,
# study, user, home) is a folder of its own with the same layers inside
# (mail/pages/...), ranked as the shared ones. Inside a feature the layers
# point down as above. Of a feature, everything outside it sees only what it
# offers as a contract (listed below): a shared folder and another feature
# alike. Two exceptions, named here: a feature may use all of the features
# it sits above (uses_<feature>), and app, which builds and wires every
# feature, may use any feature's headers.
# Run as a test: cmake -DCLIENT_DIR=<client/> -P check_include_layers.cmake
cmake_policy(VERSION 3.16)
if(NOT CLIENT_DIR)
  message(FATAL_ERROR "CLIENT_DIR is not set")
endif()

set(layer_core 0)
set(layer_config 1)
set(layer_models 2)
set(layer_platform 2)
set(layer_theme 3)
set(layer_services 3)
set(layer_state 4)
set(layer_pages 5)
set(layer_widgets 5)
set(layer_orchestration 6)
set(layer_app 7)
set(shared_folders core config models platform theme services state pages widgets app)
set(features mail assistant radar course_site timetable campus study user home)
set(feature_layers models services state pages widgets orchestration)

# The radar reads the mail and asks the assistant: it sits above both.
set(uses_radar mail assistant)
# A teacher's page writes to the teacher and shows the mail's portraits.
set(uses_campus mail)
# The study windows are the assistant's, working on a document.
set(uses_study assistant)
# The home tab gathers the others: the next class, the recent study
# conversations, the e-card.
set(uses_home assistant study user timetable)
set(uses_mail)
set(uses_assistant)
set(uses_course_site)
set(uses_timetable)
set(uses_user)
# The folder that assembles the program out of every feature.
set(assembly_folders app)

# What a feature offers the others, header by header.
set(contracts
  # The page-context contract: a page publishes its context to the
  # coordinator, matches the assistant's actions by their identities and
  # takes the assistant's requests through the mail intent controller; the
  # context scopes and the resource library are what every page reads.
  assistant/services/assistant_context_coordinator.h
  assistant/services/assistant_action_runtime.h
  assistant/models/assistant_action.h
  assistant/widgets/assistant_context_scope.h
  assistant/widgets/assistant_resource_library_scope.h
  assistant/services/assistant_resource_library.h
  assistant/state/assistant_resource_library_controller.h
  mail/state/mail_assistant_intent_controller.h
  # The mail records and service interface the assistant checks its actions
  # against, and the screens it hands a confirmed action to.
  mail/models/mail_models.h
  mail/services/mail_service.h
  mail/services/mail_attachment_store.h
  mail/pages/mail_detail_controller.h
  mail/pages/compose_mail_controller.h
  # The course site's records and the routes that open its pages.
  course_site/models/course_summary.h
  course_site/models/course_content.h
  course_site/models/timeline_item.h
  course_site/models/timeline_detail_data.h
  course_site/models/quiz_attempt_data.h
  course_site/models/upload_file_payload.h
  course_site/pages/course_page_routes.h
  # The session hub signs in to the course site, holds its client and
  # hands its failures on.
  course_site/models/auth_session.h
  course_site/services/moodle_api_client.h
  course_site/services/moodle_api_exception.h
  # The radar's records, which the gateway client's radar requests carry.
  radar/models/mail_radar_models.h
  # The timetable's records and campus clock, which the home tab, the
  # widgets, the course colours and the assistant read; the university
  # systems' client and the timetable cache the session hub signs in to and
  # fills; the calendar documents, the TA course controller and the TA
  # course page the assistant reads and hands a confirmed action to.
  timetable/models/campus_time.h
  timetable/models/timetable_data.h
  timetable/models/academic_calendar.h
  timetable/models/ta_course_entry.h
  timetable/services/timetable_cache_store.h
  timetable/services/zuvi_mis_client.h
  timetable/services/zuvi_mis_http_client.h
  timetable/services/official_academic_calendar_repository.h
  timetable/state/ta_course_controller.h
  timetable/pages/ta_course_manager_page.h
  # The assistant's reading of a TA course request, which the TA store keeps.
  assistant/models/assistant_ta_course_intent.h
  # The campus directory's records, search and client, which the mail's
  # recipient lookup uses, and the teacher lookup by name other screens open.
  campus/models/campus_directory.h
  campus/models/directory_search.h
  campus/services/campus_directory_service.h
  campus/pages/campus_directory_page.h
  # How any screen opens a study window and follows the study mode.
  study/services/study_window_manager.h
  study/state/study_mode_controller.h)

set(checked "")
foreach(folder IN LISTS shared_folders)
  list(APPEND checked "${folder}:${folder}:-")
endforeach()
foreach(feature IN LISTS features)
  foreach(layer IN LISTS feature_layers)
    list(APPEND checked "${feature}/${layer}:${layer}:${feature}")
  endforeach()
endforeach()

set(violations "")
foreach(entry IN LISTS checked)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(GET parts 1 layer)
  list(GET parts 2 own)
  if(NOT IS_DIRECTORY "${CLIENT_DIR}/${folder}")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${CLIENT_DIR}" "${CLIENT_DIR}/${folder}/*.h" "${CLIENT_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${CLIENT_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      string(REGEX REPLACE "^([a-z_]+)/.*$" "\\1" top "${header}")
      string(STRIP "${line}" line)
      if(top IN_LIST features)
        string(REGEX REPLACE "^[a-z_]+/([a-z_]+)/.*$" "\\1" target "${header}")
        if(NOT target IN_LIST feature_layers)
          continue()
        endif()
        if(own STREQUAL "-")
          if(NOT folder IN_LIST assembly_folders AND NOT header IN_LIST contracts)
            string(APPEND violations "\n  ${source}: ${line} (${top}'s internals in a shared folder)")
            continue()
          endif()
        elseif(NOT top STREQUAL own AND NOT top IN_LIST uses_${own} AND NOT header IN_LIST contracts)
          string(APPEND violations "\n  ${source}: ${line} (${top}'s internals)")
          continue()
        endif()
      else()
        set(target "${top}")
      endif()
      if(DEFINED layer_${target} AND layer_${target} GREATER layer_${layer})
        string(APPEND violations "\n  ${source}: ${line} (a layer above)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "headers included against the layers:${violations}")
endif()
message(STATUS "every include points down, and features are reached only through contracts")

# Fails when a folder of the client includes a header of a folder above it,
# or a feature reaches into another feature's internals.
# The shared folders in layer order, lowest first; a folder may include its
# own headers and those of any layer below it, never one above:
#   core → config → models, platform → theme, services → state
#   → pages, widgets → (the assistant's orchestration) → app
# The features the size of an application (mail, assistant, radar,
# course_site) are folders of their own with the same layers inside
# (mail/pages/...), ranked as the shared ones. Inside a feature the layers
# point down as above. A feature uses the shared layers, its own folder and,
# of another feature, only what that feature offers as a contract (listed
# below) or what the features it sits above hold. The shared layers may use a
# feature's headers as they may a shared layer's.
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
set(features mail assistant radar course_site)
set(feature_layers models services state pages widgets orchestration)

# The radar reads the mail and asks the assistant: it sits above both.
set(uses_radar mail assistant)
set(uses_mail)
set(uses_assistant)
set(uses_course_site)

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
  # The radar's records, which the gateway client's radar requests carry.
  radar/models/mail_radar_models.h)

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
        if(NOT own STREQUAL "-" AND NOT top STREQUAL own AND NOT top IN_LIST uses_${own} AND NOT header IN_LIST contracts)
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
message(STATUS "every include points down, and features meet only through contracts")

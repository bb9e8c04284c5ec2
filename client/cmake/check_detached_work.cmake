# Fails when work that outlives its caller is guarded or started in a way
# other than the one core/lifetime.h describes: a shared bool as a liveness
# flag, a QPointer to the object itself, the session's old life record, or a
# function of its own that takes a task and drops it (the only one is
# startDetached in core/detached_task.cpp).
# Run as a test: cmake -DCLIENT_DIR=<client/> -P check_detached_work.cmake
if(NOT CLIENT_DIR)
  message(FATAL_ERROR "CLIENT_DIR is not set")
endif()

set(forms
  "shared_ptr<bool>[ \t]+m?_?alive[^A-Za-z_]"
  "m_alive[^A-Za-z_]"
  "QPointer<[A-Za-z_:]+>[ \t]+self[^A-Za-z_]"
  "QPointer<[A-Za-z_:]+>[ \t]*\\(this\\)"
  "LifePtr"
  "struct Life[ \t]*{"
  "void[ \t]+[A-Za-z_:]+\\([ \t]*QCoro::Task<>[ \t]+[A-Za-z_]+[ \t]*[,)]")
set(allowed "core/lifetime.h" "core/detached_task.h" "core/detached_task.cpp")

set(found "")
file(GLOB_RECURSE sources RELATIVE "${CLIENT_DIR}" "${CLIENT_DIR}/*.h" "${CLIENT_DIR}/*.cpp")
foreach(source IN LISTS sources)
  list(FIND allowed "${source}" at)
  if(at GREATER -1)
    continue()
  endif()
  foreach(form IN LISTS forms)
    file(STRINGS "${CLIENT_DIR}/${source}" lines REGEX "${form}")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${source}: ${line}")
    endforeach()
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "detached work guarded or started outside core/lifetime.h and core/detached_task.h:${found}")
endif()
message(STATUS "one guard and one detached start")

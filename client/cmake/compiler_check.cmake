# g++ before 13 destroys the temporaries of a co_await expression twice in
# some coroutines (a lambda handed to QtConcurrent::run and awaited in one
# expression frees its captures twice at run time). The client's coroutines
# keep such values named, but the next one written the natural way would
# corrupt memory without a word, so those compilers are refused outright.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  message(FATAL_ERROR
    "g++ ${CMAKE_CXX_COMPILER_VERSION} miscompiles C++20 coroutines (temporaries of a co_await "
    "expression are destroyed twice), which corrupts memory in this client. Configure with clang "
    "14 or later (-DCMAKE_CXX_COMPILER=clang++) or g++ 13 or later.")
endif()

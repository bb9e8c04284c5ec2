// A shared library that defines nothing a caller could want: placed under a
// real library's soname, it stands for that library being broken or missing.
extern "C" int velmira_empty_shared_library = 0;

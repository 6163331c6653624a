// Preloaded into the binary under test: cracklib's dictionary can't be opened, as when
// cracklib-runtime is missing or a disk error hits it. cracklib opens it with fopen() and says
// so with perror().
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static FILE* refuse(const char* path, const char* mode, const char* symbol) {
  if (path != NULL && strstr(path, "cracklib_dict") != NULL) {
    errno = EIO;
    return NULL;
  }
  FILE* (*real)(const char*, const char*) = NULL;
  // POSIX's way to turn dlsym's result into a function pointer.
  *(void**)(&real) = dlsym(RTLD_NEXT, symbol);
  return real(path, mode);
}

__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
  return refuse(path, mode, "fopen");
}

__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
  return refuse(path, mode, "fopen64");
}

// Linked into every GoogleTest program of the suite, in place of the C
// library's setenv, unsetenv and putenv.
//
// Tests set variables (a private XDG folder, APPIMAGE, TMPDIR) while other
// threads run: the web engine's, GLib's, fontconfig's, and in the calendar
// runs libfaketime's start of every new thread, all of which call getenv.
// This C library's setenv grows the environment with realloc, which frees the
// array a getenv on another thread may be walking; the calendar runs crashed
// that way now and then. Here every change publishes a fresh array and the old
// one is never freed, so a reader finishes its walk on a consistent, live copy.
// Programs set variables a few dozen times, so what is kept is small.

#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

extern char** environ;

static pthread_mutex_t writes = PTHREAD_MUTEX_INITIALIZER;

// No fork while a change is half made: a child (a test's forked helper sets
// its own variables before it execs) would otherwise find the lock held for
// good by a thread it does not have.
static void before_fork(void) { pthread_mutex_lock(&writes); }
static void after_fork(void) { pthread_mutex_unlock(&writes); }
__attribute__((constructor)) static void hold_writes_across_fork(void) {
  pthread_atfork(before_fork, after_fork, after_fork);
}

static int valid_name(const char* name) { return name != NULL && name[0] != '\0' && strchr(name, '=') == NULL; }

static int names(const char* entry, const char* name, size_t length) {
  return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// With `writes` held: publishes the environment with `entry` in place of the
// variable `name` (added at the end if it was not there), or without that
// variable when `entry` is NULL.
static int publish(const char* name, size_t length, char* entry) {
  char** old = environ;
  size_t count = 0;
  while (old != NULL && old[count] != NULL) ++count;
  char** fresh = malloc((count + 2) * sizeof *fresh);
  if (fresh == NULL) {
    errno = ENOMEM;
    return -1;
  }
  size_t kept = 0;
  int placed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (names(old[i], name, length)) {
      if (entry != NULL && !placed) fresh[kept++] = entry;
      placed = 1;
      continue;
    }
    fresh[kept++] = old[i];
  }
  if (entry != NULL && !placed) fresh[kept++] = entry;
  fresh[kept] = NULL;
  __atomic_store_n(&environ, fresh, __ATOMIC_RELEASE);
  return 0;
}

int setenv(const char* name, const char* value, int replace) {
  if (!valid_name(name)) {
    errno = EINVAL;
    return -1;
  }
  const size_t length = strlen(name);
  pthread_mutex_lock(&writes);
  int result = 0;
  if (replace || getenv(name) == NULL) {
    const size_t size = strlen(value) + 1;
    char* entry = malloc(length + 1 + size);
    if (entry == NULL) {
      errno = ENOMEM;
      result = -1;
    } else {
      memcpy(entry, name, length);
      entry[length] = '=';
      memcpy(entry + length + 1, value, size);
      result = publish(name, length, entry);
    }
  }
  pthread_mutex_unlock(&writes);
  return result;
}

int unsetenv(const char* name) {
  if (!valid_name(name)) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&writes);
  const int result = getenv(name) != NULL ? publish(name, strlen(name), NULL) : 0;
  pthread_mutex_unlock(&writes);
  return result;
}

// The string itself becomes part of the environment; one without '=' removes
// the variable it names, as the C library's does.
int putenv(char* string) {
  const char* equals = strchr(string, '=');
  if (equals == NULL) return unsetenv(string);
  if (equals == string) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&writes);
  const int result = publish(string, (size_t)(equals - string), string);
  pthread_mutex_unlock(&writes);
  return result;
}

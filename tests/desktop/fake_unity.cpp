/* A stand-in for libunity's launcher entry that writes down each call, so a
 * test can see which library was loaded and what it was asked. Built once
 * complete and once without unity_launcher_entry_set_count_visible. */
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {

static char calls[8192];
static int entry;
static int inspector;
int fake_unity_running = 1;

static void note(const char* text) {
  if (strlen(calls) + strlen(text) + 2 < sizeof calls) {
    strcat(calls, text);
    strcat(calls, ";");
  }
}

const char* fake_unity_calls(void) { return calls; }
void fake_unity_reset(void) { calls[0] = '\0'; }

void* unity_launcher_entry_get_for_desktop_id(const char* id) {
  char text[300];
  snprintf(text, sizeof text, "entry(%s)", id);
  note(text);
  return &entry;
}
void* unity_inspector_get_default(void) {
  note("inspector");
  return &inspector;
}
int32_t unity_inspector_get_unity_running(void* self) {
  (void)self;
  note("running?");
  return fake_unity_running;
}
void unity_launcher_entry_set_progress(void* self, double value) {
  char text[64];
  (void)self;
  snprintf(text, sizeof text, "progress(%.2f)", value);
  note(text);
}
void unity_launcher_entry_set_progress_visible(void* self, int32_t visible) {
  char text[64];
  (void)self;
  snprintf(text, sizeof text, "progress_visible(%d)", visible);
  note(text);
}
void unity_launcher_entry_set_count(void* self, int64_t count) {
  char text[64];
  (void)self;
  snprintf(text, sizeof text, "count(%lld)", (long long)count);
  note(text);
}
#ifndef FAKE_UNITY_INCOMPLETE
void unity_launcher_entry_set_count_visible(void* self, int32_t visible) {
  char text[64];
  (void)self;
  snprintf(text, sizeof text, "count_visible(%d)", visible);
  note(text);
}
#endif

}  // extern "C"

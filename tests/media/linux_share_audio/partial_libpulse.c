/* A libpulse.so.0 that ends before pa_stream_set_monitor_stream: an old or
   trimmed client library. The entries are never called. */
void pa_mainloop_new(void) {}
void pa_mainloop_free(void) {}
void pa_mainloop_get_api(void) {}
void pa_mainloop_iterate(void) {}
void pa_context_new(void) {}
void pa_context_connect(void) {}
void pa_context_get_state(void) {}
void pa_context_is_local(void) {}
void pa_context_disconnect(void) {}
void pa_context_unref(void) {}
void pa_context_get_sink_info_list(void) {}
void pa_context_get_sink_input_info_list(void) {}
void pa_context_get_client_info_list(void) {}
void pa_context_set_sink_input_volume(void) {}
void pa_operation_cancel(void) {}
void pa_operation_unref(void) {}
void pa_operation_get_state(void) {}
void pa_proplist_gets(void) {}
void pa_proplist_new(void) {}
void pa_proplist_free(void) {}
void pa_proplist_sets(void) {}
void pa_stream_new_with_proplist(void) {}
/* no pa_stream_set_monitor_stream */
void pa_stream_connect_record(void) {}
void pa_stream_get_state(void) {}

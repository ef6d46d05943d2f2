// close_all_call_media is the call media module's (peerweave/calls/call_media),
// which revalidates the process's calls against the direct layer.

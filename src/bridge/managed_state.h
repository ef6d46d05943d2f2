#pragma once

// The managed state objects the shell holds for the whole run and hands to
// commands by type. Each starts empty (idle). These are the placeholders for
// the subsystems that are not in this build yet; a subsystem that arrives
// brings its own type under the same name and takes its line out of here.
//
// Thread-safety: registered on the main thread while the shell is assembled;
// read from any thread afterwards.

namespace vorn {

// Screen, camera and shared media publishing: nothing published.
struct MediaPublisher {};
// The OBS ingest endpoint: not running.
struct ObsIngest {};
// Native noise suppression: no engine loaded.
struct NativeDenoiseManager {};
// The native voice engine: no voice session.
struct NativeVoiceManager {};
// The mini browser: no webviews.
struct MiniBrowserState {};
// The Stream Deck bridge: not running.
struct StreamDeckBridgeState {};
// The self-updater: no downloaded package.
struct PendingPackage {};

} // namespace vorn

/*
 * Keeps the voice effect presets in one constant table and serves two uses from it. Resolving a
 * request takes the preset's row as the starting values and lays the request's own values over
 * them. The catalogue walks the same table in order and spells out each row's tunable bits as
 * names for the JSON answer. A change to a row therefore shows in both.
 */
#include "denoise/native_denoise/voice_fx.h"

#include <algorithm>
#include <vector>

namespace vorn {

namespace {

// Tunable parameters, as bits in the order the catalogue lists them.
enum Tunable : std::uint8_t { kPitch = 1, kFormant = 2, kIntensity = 4, kMix = 8, kTrim = 16 };
// The order here is the order of names in each entry's `tunable` list. A bit with no pair here
// would be left out of the catalogue without any error.
constexpr std::array<std::pair<Tunable, std::string_view>, 5> kTunableNames = {
    {{kPitch, "Pitch"}, {kFormant, "Formant"}, {kIntensity, "Intensity"}, {kMix, "Mix"}, {kTrim, "OutputTrim"}}};

// One preset: what the catalogue shows of it and the values it starts from. Mix and output trim
// have no column, so their starting values are the defaults of ResolvedVoiceFx.
struct PresetRow {
  PresetId id;
  std::string_view category;
  std::string_view display_name;
  std::string_view description;
  // A sum of Tunable bits: helium has pitch, mix and trim, 1 + 8 + 16 = 25. Only the catalogue
  // reads it; resolving a request does not.
  std::uint8_t tunable;
  // In semitones, like the request's `pitchSemitones` that may replace it; negative values lower
  // the voice.
  float pitch;
  float formant;
  float intensity;
};

// 4 + 8 + 16 = 28: no pitch or formant, for presets that start with both at 0.
constexpr std::uint8_t kCharacterTunables = kIntensity | kMix | kTrim;
// 1 + 2 + 8 + 16 = 27: everything but intensity, which these presets start at 1.
constexpr std::uint8_t kPitchTunables = kPitch | kFormant | kMix | kTrim;
constexpr std::uint8_t kAllTunables = kPitch | kFormant | kIntensity | kMix | kTrim;

// Catalogue order (not PresetId order: "autotune" is the 26th entry).
constexpr std::array<PresetRow, 29> kCatalogue = {{
    {PresetId::clean, "neutral", "Clean", "No effect; transparent passthrough.", kTrim, 0, 0, 1.0f},
    {PresetId::warmth, "neutral", "Warmth", "Broadcast warmth you can leave on permanently.", kCharacterTunables, 0, 0, 0.85f},
    {PresetId::telephone, "device", "Telephone", "Narrow-band landline color.", kCharacterTunables, 0, 0, 0.9f},
    {PresetId::radio, "device", "Walkie-Talkie", "Crunchy two-way radio with a roger beep on release.", kCharacterTunables, 0, 0, 0.9f},
    {PresetId::megaphone, "device", "Megaphone", "Honky, driven bullhorn.", kCharacterTunables, 0, 0, 0.8f},
    {PresetId::robot, "character", "Robot", "Metallic flutter, monotone machine color.", kCharacterTunables, 0, 0, 0.8f},
    {PresetId::alien, "character", "Alien", "Ring-modulated otherworldly shimmer.", kCharacterTunables, 0, 0, 0.7f},
    {PresetId::cave, "space", "Cave", "Big dark stone-room reverb.", kCharacterTunables, 0, 0, 0.9f},
    {PresetId::pitch_up, "pitch", "Pitch Up", "Clean pitch raise; formants preserved.", kPitchTunables, 4, 0, 1.0f},
    {PresetId::pitch_down, "pitch", "Pitch Down", "Clean pitch drop; formants preserved.", kPitchTunables, -4, 0, 1.0f},
    {PresetId::helium, "pitch", "Helium", "Cartoon chipmunk lift, formants and all.", kPitch | kMix | kTrim, 6, 0, 1.0f},
    {PresetId::monster, "character", "Monster", "Deep growl with a touch of grit and space.", kPitch | kIntensity | kMix | kTrim, -6, 0, 0.7f},
    {PresetId::masculine, "character", "Masculine", "Lower pitch and formants together for a deeper voice.", kPitchTunables, -3.5f, -2.5f, 1.0f},
    {PresetId::feminine, "character", "Feminine", "Raise pitch and formants together for a brighter voice.", kPitchTunables, 3.5f, 2.5f, 1.0f},
    {PresetId::whisper, "paranormal", "Whisper", "Real breath with your vowels intact, not a muffled voice.", kFormant | kIntensity | kMix | kTrim, 0, 0, 0.9f},
    {PresetId::demon, "paranormal", "Demon", "Deep, doubled and unholy, in a dark room.", kAllTunables, -5, -5, 0.8f},
    {PresetId::spirit_box, "paranormal", "Spirit Box", "Scanning ghost-hunter radio, breaking up between words.", kCharacterTunables, 0, 0, 0.85f},
    {PresetId::possessed, "paranormal", "Possessed", "Two voices at once, one an octave below, with a slow growl.", kAllTunables, -2, -3, 0.7f},
    {PresetId::bitcrush, "lofi", "Bitcrush", "Early-sampler grit: low bit depth and a crunchy sample rate.", kCharacterTunables, 0, 0, 0.8f},
    {PresetId::vinyl, "lofi", "Vinyl", "Warm record with surface crackle and a touch of wobble.", kCharacterTunables, 0, 0, 0.8f},
    {PresetId::cassette, "lofi", "Cassette", "Tape hiss and honest wow and flutter.", kCharacterTunables, 0, 0, 0.8f},
    {PresetId::dropout, "lofi", "Dropout", "A failing digital link: crushed, banded and cutting out.", kCharacterTunables, 0, 0, 0.8f},
    {PresetId::vocoder, "music", "Vocoder", "Layered auto-tune: your voice hard-tuned, a harmony on it, a talking synth chord under it.", kPitch | kIntensity | kMix | kTrim, 0, 0, 0.9f},
    {PresetId::talkbox, "music", "Talkbox", "Voice replaced by a synth buzz that mouths your words.", kPitch | kIntensity | kMix | kTrim, 0, 0, 0.85f},
    {PresetId::harmonizer, "music", "Harmonizer", "Your own voice, plus a second one a fifth up.", kPitch | kIntensity | kMix | kTrim, 7, 0, 0.85f},
    {PresetId::autotune, "music", "Auto-Tune", "The Vantreo effect: hard-snapped to a minor pentatonic scale. Pitch picks the key, intensity the retune speed.", kAllTunables, 0, 0, 1.0f},
    {PresetId::masked, "disguise", "Masked", "Unrecognisable but perfectly clear. Pitch and formants pulled apart.", kPitchTunables, -2.5f, 3, 1.0f},
    {PresetId::scrambled, "disguise", "Scrambled", "A stronger disguise; nobody is matching this to your voice.", kPitchTunables, 3.5f, -4.5f, 1.0f},
    {PresetId::stranger, "disguise", "Stranger", "Sounds like an ordinary person, just not you.", kPitchTunables, -1.5f, 2.5f, 1.0f},
}};

// Searches by id because the table's order differs from PresetId's, so an id cannot serve as an
// index. Gives null when no row has the id.
const PresetRow* row_of(PresetId id) {
  const auto it = std::find_if(kCatalogue.begin(), kCatalogue.end(), [id](const PresetRow& row) { return row.id == id; });
  return it == kCatalogue.end() ? nullptr : &*it;
}

} // namespace

core::Expected<VoiceFxRequest, std::string> read_voice_fx_request(const nlohmann::json& value) {
  auto request = core::json_bind<VoiceFxRequest>(value);
  if (!request) return core::unexpected(request.error().text());
  return std::move(request).value();
}

// For example, masculine with only `pitchSemitones` -5 gives pitch -5 from the request, and
// formant -2.5 and intensity 1 from the row.
ResolvedVoiceFx resolve_voice_fx(const VoiceFxRequest& request) {
  ResolvedVoiceFx fx;
  fx.preset = request.preset;
  // A preset without a row is no error: the fields keep the defaults of ResolvedVoiceFx.
  if (const PresetRow* row = row_of(request.preset)) {
    fx.pitch = row->pitch;
    fx.formant = row->formant;
    fx.intensity = row->intensity;
  }
  // Presence decides, not the value, so an explicit 0 replaces a preset's 4. Neither the row's
  // tunable bits nor a range is checked here: clean with intensity 0.5 resolves to 0.5 though its
  // row offers only the trim.
  fx.pitch = request.pitchSemitones.value_or(fx.pitch);
  fx.formant = request.formantSemitones.value_or(fx.formant);
  fx.intensity = request.intensity.value_or(fx.intensity);
  // The row sets neither mix nor trim, so the fallback for these two is the struct's own default.
  fx.mix = request.mix.value_or(fx.mix);
  fx.output_trim_db = request.outputTrimDb.value_or(fx.output_trim_db);
  return fx;
}

// The ordered JSON type keeps keys as inserted, so entries are written with `id` first; the plain
// type would sort them by name.
nlohmann::ordered_json voice_fx_catalog() {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const PresetRow& row : kCatalogue) {
    // Created as an array explicitly, since a default JSON value is null and a row without bits
    // would then answer null and not an empty list.
    nlohmann::ordered_json tunable = nlohmann::ordered_json::array();
    for (const auto& [bit, name] : kTunableNames) {
      // Helium's 25 matches bits 1, 8 and 16 and misses 2 and 4, which gives Pitch, Mix,
      // OutputTrim.
      if ((row.tunable & bit) != 0) tunable.push_back(name);
    }
    // Each inner list is a pair led by a string, which makes the JSON library build an object. One
    // element of another shape would turn the whole entry into an array.
    entries.push_back({{"id", core::json_encode(row.id)},
                       {"displayName", row.display_name},
                       {"description", row.description},
                       {"category", row.category},
                       {"tunable", std::move(tunable)}});
  }
  return entries;
}

} // namespace vorn

#pragma once

// A synthetic echo scene at 48 kHz: a far end of level-modulated noise, its
// echo in the microphone through a bulk delay and a short decaying room
// response, and optional near-end speech (the committed espeak-ng recording
// fixtures/near_speech.wav, made with
// `espeak-ng -v en -s 160 -w near_speech.wav "The quick brown fox jumps over the lazy dog."`).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::denoise::test {

// Mono 16-bit PCM WAV resampled to 48 kHz by linear interpolation.
inline std::vector<float> read_speech_48k() {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/tests/denoise/fixtures/near_speech.wav";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::uint32_t rate = 0;
  std::size_t pos = 12;
  std::vector<float> pcm;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    const std::string id(bytes.data() + pos, 4);
    if (id == "fmt ") std::memcpy(&rate, bytes.data() + pos + 12, 4);
    if (id == "data") {
      for (std::size_t i = 0; i + 1 < size && pos + 8 + i + 1 < bytes.size(); i += 2) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + pos + 8 + i, 2);
        pcm.push_back(static_cast<float>(s) / 32768.0f);
      }
    }
    pos += 8 + size + (size & 1);
  }
  if (rate == 0 || pcm.empty()) throw std::runtime_error("bad fixture " + path);
  const double step = static_cast<double>(rate) / 48000.0;
  std::vector<float> out;
  for (double t = 0.0; t + 1.0 < static_cast<double>(pcm.size()); t += step) {
    const auto i = static_cast<std::size_t>(t);
    const double f = t - static_cast<double>(i);
    out.push_back(static_cast<float>(pcm[i] * (1.0 - f) + pcm[i + 1] * f));
  }
  return out;
}

struct EchoScene {
  std::vector<float> far;
  std::vector<float> echo;
  std::vector<float> near;
  std::vector<float> mic;  // echo + near
};

struct SceneShape {
  std::size_t samples = 48000 * 10;
  std::size_t delay = 4800;         // bulk echo delay before the change
  std::size_t changed_delay = 4800; // bulk delay from change_at on
  std::size_t change_at = 0;        // 0: no change
  float echo_gain = 0.5f;
  float speech_gain = 0.0f;         // 0: no near speech
  std::size_t speech_at = 0;
  unsigned seed = 7;
};

inline EchoScene make_echo_scene(const SceneShape& shape) {
  std::mt19937 rng(shape.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  EchoScene scene;
  scene.far.resize(shape.samples);
  // Noise whose level jumps every 40 ms, like a talker's syllables.
  float level = 0.1f;
  for (std::size_t n = 0; n < shape.samples; ++n) {
    if (n % 1920 == 0) level = 0.02f + 0.2f * uniform(rng) * uniform(rng);
    scene.far[n] = level * normal(rng);
  }
  // A direct tap and a short decaying tail.
  std::vector<float> room(240);
  room[0] = 1.0f;
  for (std::size_t k = 1; k < room.size(); ++k) {
    room[k] = 0.3f * std::exp(-static_cast<float>(k) / 40.0f) * normal(rng);
  }
  scene.echo.assign(shape.samples, 0.0f);
  for (std::size_t n = 0; n < shape.samples; ++n) {
    const std::size_t delay =
        (shape.change_at != 0 && n >= shape.change_at) ? shape.changed_delay : shape.delay;
    float acc = 0.0f;
    for (std::size_t k = 0; k < room.size(); ++k) {
      if (n >= delay + k) acc += room[k] * scene.far[n - delay - k];
    }
    scene.echo[n] = shape.echo_gain * acc;
  }
  scene.near.assign(shape.samples, 0.0f);
  if (shape.speech_gain > 0.0f) {
    const std::vector<float> speech = read_speech_48k();
    for (std::size_t i = 0; i < speech.size() && shape.speech_at + i < shape.samples; ++i) {
      scene.near[shape.speech_at + i] = shape.speech_gain * speech[i];
    }
  }
  scene.mic.resize(shape.samples);
  for (std::size_t n = 0; n < shape.samples; ++n) scene.mic[n] = scene.echo[n] + scene.near[n];
  return scene;
}

} // namespace vorn::denoise::test

// Microphones through a PulseAudio server. Owned by main; called from the command thread. Every operation makes a
// connection of its own, so a server that starts late or restarts needs no care.
#pragma once

#include "app/audio_system.h"

namespace orvane::voice {

class PulseAudio final : public AudioSystem {
 public:
  // False when the server refuses this client.
  bool MicrophoneAllowed() override;

  // The server's sources, without the monitors: those carry what the machine plays, not what the user says.
  std::vector<InputDevice> Devices() override;

  std::unique_ptr<AudioStream> Open(const InputDevice& device, ChunkHandler on_chunk) override;
};

}  // namespace orvane::voice

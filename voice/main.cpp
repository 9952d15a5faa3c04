// orvane-voice: speech to text for one client, over standard input and output. See docs/voice.md.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "app/controller.h"
#include "app/reader.h"
#include "backends/pulse_audio.h"
#include "backends/sphinx_engine.h"

int main() {
  using namespace orvane::voice;

  StandardOutput output;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_DFL);  // Inherited as ignored, it would hide how the engine's trial load ended.

  PulseAudio audio;
  SphinxEngine engine;
  Controller controller(audio, engine, output);
  try {
    ReadCommands(STDIN_FILENO, output, std::bind_front(&Controller::Handle, &controller));
  } catch (const std::system_error& error) {
    output.Log(error.what());
    std::_Exit(EXIT_FAILURE);
  }
  // No destructors: they would wait for a transcription that nobody wants any more.
  std::_Exit(EXIT_SUCCESS);
}

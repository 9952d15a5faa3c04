#include "backends/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <thread>

#include "backends/owned.h"

namespace orvane::voice {
namespace {

constexpr pa_sample_spec kSampleSpec{PA_SAMPLE_FLOAT32NE, kSampleRateHz, 1};
constexpr pa_usec_t kChunkMicroseconds = 20'000;
constexpr uint32_t kServerDefault = UINT32_MAX;

void disconnect(pa_context* context) {
  pa_context_disconnect(context);
  pa_context_unref(context);
}

// A connection with its event loop, which one thread at a time runs. The library gives up on a server that does not
// answer within 30 s, which bounds every wait for a reply.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {
    if (loop_) context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "orvane-voice"));
    if (!context_ || pa_context_connect(Context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    RunUntil([this] { return Ready(); });
  }

  pa_context* Context() const { return context_.get(); }
  bool Ready() const { return context_ && pa_context_get_state(Context()) == PA_CONTEXT_READY; }
  int LastError() const { return pa_context_errno(Context()); }

  // Runs callbacks until `done` holds or the connection is lost.
  void RunUntil(const std::function<bool()>& done) {
    while (!done() && PA_CONTEXT_IS_GOOD(pa_context_get_state(Context()))) {
      if (pa_mainloop_iterate(loop_.get(), /*block=*/1, nullptr) < 0) return;
    }
  }

  // Takes the request over and waits for its answer.
  void Await(pa_operation* request) {
    const Owned<pa_operation, pa_operation_unref> owned(request);
    if (request) RunUntil([&] { return pa_operation_get_state(request) != PA_OPERATION_RUNNING; });
  }

  // Makes RunUntil look at its condition again. Any thread may call it.
  void Wake() { pa_mainloop_wakeup(loop_.get()); }

 private:
  Owned<pa_mainloop, pa_mainloop_free> loop_;
  Owned<pa_context, disconnect> context_;
};

struct Listing {
  std::string default_uid;
  std::vector<InputDevice> devices;
};

void noteDefault(pa_context*, const pa_server_info* server, void* listing) {
  if (server && server->default_source_name) static_cast<Listing*>(listing)->default_uid = server->default_source_name;
}

void noteSource(pa_context*, const pa_source_info* source, int, void* listing) {
  if (!source || !source->name || source->monitor_of_sink != PA_INVALID_INDEX) return;
  auto& [default_uid, devices] = *static_cast<Listing*>(listing);
  const bool named = source->description && *source->description;
  devices.push_back({source->name, named ? source->description : source->name, default_uid == source->name});
}

class PulseStream final : public AudioStream {
 public:
  PulseStream(const InputDevice& device, AudioSystem::ChunkHandler on_chunk) : on_chunk_(std::move(on_chunk)) {
    if (connection_.Ready()) stream_.reset(pa_stream_new(connection_.Context(), "Dictation", &kSampleSpec, nullptr));
    if (!stream_) throw std::runtime_error(pa_strerror(connection_.LastError()));
    if (!attach(device.uid)) throw CaptureError::CannotAttach(device.name);
    delivery_ = std::jthread(std::bind_front(&PulseStream::deliver, this));
  }

 private:
  bool attach(const std::string& source) {
    const pa_buffer_attr buffering{
        .maxlength = kServerDefault,
        .fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kChunkMicroseconds, &kSampleSpec)),
    };
    if (pa_stream_connect_record(stream_.get(), source.c_str(), &buffering, PA_STREAM_ADJUST_LATENCY) < 0) return false;
    connection_.RunUntil([this] { return pa_stream_get_state(stream_.get()) != PA_STREAM_CREATING; });
    return pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
  }

  void deliver(std::stop_token stop) {
    const std::stop_callback wake(stop, [this] { connection_.Wake(); });
    connection_.RunUntil([&] {
      drain();
      return stop.stop_requested();
    });
  }

  void drain() {
    const void* data = nullptr;
    size_t size = 0;
    while (pa_stream_peek(stream_.get(), &data, &size) == 0 && size > 0) {
      // The server converts to the format that was asked for. No data means a gap in the stream.
      if (data) on_chunk_(AudioFormat{}, {static_cast<const std::byte*>(data), size});
      pa_stream_drop(stream_.get());
    }
  }

  const AudioSystem::ChunkHandler on_chunk_;
  Connection connection_;
  Owned<pa_stream, pa_stream_unref> stream_;
  std::jthread delivery_;  // Has the connection and the stream to itself while it runs.
};

}  // namespace

bool PulseAudio::MicrophoneAllowed() {
  const Connection connection;
  return connection.Ready() || connection.LastError() != PA_ERR_ACCESS;
}

std::vector<InputDevice> PulseAudio::Devices() {
  Listing listing;
  Connection connection;
  if (!connection.Ready()) return {};
  connection.Await(pa_context_get_server_info(connection.Context(), noteDefault, &listing));
  connection.Await(pa_context_get_source_info_list(connection.Context(), noteSource, &listing));
  return listing.devices;
}

std::unique_ptr<AudioStream> PulseAudio::Open(const InputDevice& device, ChunkHandler on_chunk) {
  return std::make_unique<PulseStream>(device, std::move(on_chunk));
}

}  // namespace orvane::voice
